/*
 * Hands control to the window shell, whose result becomes the exit status.
 */
#include "shell/shell.h"

int main() { return quor::shell::run(); }

# Runs a program on a real pseudo-terminal for a test that has none of its own: what comes on
# standard input is typed into the terminal as it comes (signal keys included, which the line
# discipline turns into signals), and what the program writes to the terminal comes out on
# standard output. Ends with the program, or kills it when standard input closes.
import fcntl
import os
import select
import signal
import struct
import sys
import termios

master, slave = os.openpty()
fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack('HHHH', 24, 80, 0, 0))
pid = os.fork()
if pid == 0:
    os.close(master)
    os.login_tty(slave)
    os.execvp(sys.argv[1], sys.argv[1:])
os.close(slave)

while True:
    readable, _, _ = select.select([master, 0], [], [])
    if master in readable:
        try:
            data = os.read(master, 4096)
        except OSError:  # the program has ended: EIO once the terminal has no process left
            break
        if not data:
            break
        os.write(1, data)
    if 0 in readable:
        data = os.read(0, 4096)
        if not data:
            os.kill(pid, signal.SIGKILL)
            break
        os.write(master, data)
os.waitpid(pid, 0)

/*
 * Tells which command-line tools the user's shell can find, by running one login shell per name
 * and looking only at how it ended. The shorter check_tools chooses the shell with probe_shell and
 * passes the work on. Answers keep the order of the names, duplicates included, and a name that
 * tool_name_allowed refuses is reported as unavailable without a shell being started.
 */
#include "commands/tools.h"

#include <cstdlib>

#include "support/text.h"
#include "support/process.h"

namespace quor::commands {

void to_json(nlohmann::json& j, const ToolAvailability& t) { j = {{"id", t.id}, {"available", t.available}}; }
void to_json(nlohmann::ordered_json& j, const ToolAvailability& t) { j = {{"id", t.id}, {"available", t.available}}; }

// "node-18" passes, while "a;b", "a b" and "$x" fail on the character that means something to a
// shell.
bool tool_name_allowed(const std::string& name) { return text::letters_digits_or(name, "-._"); }

std::string probe_shell() {
    const char* sh = std::getenv("SHELL");
    if (sh && text::valid_utf8(sh)) return sh;
    return "/bin/zsh";
}

std::vector<ToolAvailability> check_tools(const std::vector<std::string>& tools, const std::string& shell) {
    std::vector<ToolAvailability> answers;
    answers.reserve(tools.size());
    for (const auto& name : tools) {
        ToolAvailability t{name, false};
        // The name lands in shell code, so only plain word characters may get there.
        if (tool_name_allowed(name)) {
            proc::Options o;
            // -l makes it a login shell, so a PATH set in the user's profile counts.
            o.argv = {shell, "-lc", "command -v " + name};
            o.stdout_mode = proc::Options::Out::Null;
            o.stderr_mode = proc::Options::Out::Null;
            auto r = proc::run(o);
            // A shell that could not be started also counts as unavailable; ok() comes first
            // because r has no output to read otherwise.
            t.available = r.ok() && r->status == 0 && r->signal == 0;
        }
        answers.push_back(std::move(t));
    }
    return answers;
}

std::vector<ToolAvailability> check_tools(const std::vector<std::string>& tools) {
    if (tools.empty()) return {};
    return check_tools(tools, probe_shell());
}

}  // namespace quor::commands

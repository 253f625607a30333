#include "commands/tools.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "support/paths.h"
#include "support/process.h"

namespace quor::commands {

void to_json(nlohmann::json& j, const ToolAvailability& t) { j = {{"id", t.id}, {"available", t.available}}; }
void to_json(nlohmann::ordered_json& j, const ToolAvailability& t) { j = {{"id", t.id}, {"available", t.available}}; }

bool tool_name_allowed(const std::string& name) {
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const int32_t n = static_cast<int32_t>(name.size());
    int32_t i = 0;
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;  // not UTF-8
        if (c == '-' || c == '.' || c == '_') continue;
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
        const int8_t type = u_charType(c);
        if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER) continue;
        return false;
    }
    return true;
}

std::string probe_shell() {
    const char* sh = std::getenv("SHELL");
    if (sh && paths::lossy_utf8(sh) == sh) return sh;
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
            o.argv = {shell, "-lc", "command -v " + name};
            o.stdout_mode = proc::Options::Out::Null;
            o.stderr_mode = proc::Options::Out::Null;
            auto r = proc::run(o);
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

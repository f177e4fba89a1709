// The page's call arguments: the message's JSON text read as the shell
// reads it (read_call_arguments: depth limit, then nlohmann), then read_args
// for one command of the table with the record readers the application
// passes (UserConfig only; the others have none).
// Input: command name, NUL, the arguments' JSON text. Without a NUL the
// call carries a bytes payload instead (the rest of the input).
#include <any>
#include <string>

#include "bridge/args.h"
#include "bridge/command_table.h"
#include "features/config/service.h"
#include "fuzz_app_readers.h"
#include "fuzz_util.h"
#include "shell/page_policy.h"

namespace {

using namespace wendrel;

std::size_t pick_command(std::string_view name) {
    const int exact = bridge::command_index(name);
    if (exact >= 0) return static_cast<std::size_t>(exact);
    std::size_t sum = 0;
    for (unsigned char c : name) sum += c;
    return sum % bridge::kCommands.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bridge::RecordReaders readers = fuzz::app_readers();
    const std::string_view input = fuzz::as_text(data, size);
    const auto nul = input.find('\0');
    const std::string_view name = input.substr(0, nul);
    const bridge::CommandSpec& command = bridge::kCommands[pick_command(name)];

    shell::InvokeMessage message;
    message.cmd = std::string(command.name);
    if (nul == std::string_view::npos) {
        message.body = shell::RawBytes(input.begin(), input.end());
    } else {
        // As the shell's message handler reads it; a text it refuses is
        // answered there and never reaches the arguments.
        auto parsed = shell::read_call_arguments(input.substr(nul + 1));
        if (!parsed) return 0;
        message.body = std::move(*parsed);
    }

    auto args = bridge::read_args(command, message, readers);
    if (!args) {
        FUZZ_CHECK(args.error().starts_with("invalid args `"));
        return 0;
    }
    FUZZ_CHECK(args->size() == command.args.size());
    json::Writer w;
    w.begin_array();
    for (std::size_t i = 0; i < args->size(); ++i) {
        const bridge::ArgValue& arg = (*args)[i];
        bridge::write_arg(w, arg);
        if (command.args[i].kind != bridge::ArgKind::UserConfig) continue;
        // A settings record the page sent reads back from its own written form.
        const auto* config = std::any_cast<features::config::UserConfig>(&std::get<std::any>(arg));
        FUZZ_CHECK(config != nullptr);
        auto again = json::Value::parse(config->write_json(), nullptr, false);
        FUZZ_CHECK(!again.is_discarded());
        auto reread = features::config::read_user_config(again);
        FUZZ_CHECK(reread && *reread == *config);
        (void)features::config::debug_form(*config);
    }
    w.end_array();
    FUZZ_CHECK(!json::Value::parse(w.text(), nullptr, false).is_discarded());
    return 0;
}

#pragma once

#include "command/command_call.h"

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace quarvane {

// Answers one host operation once, as a command's call is answered: an operation that drops it
// unanswered answers the unanswered-call text. Safe from any thread, since the bridge carries the
// answer to the page on the main loop.
using HostAnswer = CallAnswer;

// A host operation the page may call. It is called on the GTK main thread and must not hold the
// loop up: slow work runs on a thread of its own and answers from there.
using HostOperation = std::function<void(nlohmann::json const& args, HostAnswer answer)>;

// The served operations by their full name, "plugin:store|get" or "host:credential|get".
using HostOperationTable = std::map<std::string, HostOperation, std::less<>>;

} // namespace quarvane

// The process logger: lines on standard error under the target "velmora_lib", its level
// from VELMORA_LOG (only errors when unset) and its colouring from VELMORA_LOG_STYLE.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

namespace velmora::native {

inline constexpr const char* kLogLevelVariable = "VELMORA_LOG";
inline constexpr const char* kLogStyleVariable = "VELMORA_LOG_STYLE";

// Reads a filter such as "debug", "velmora_lib=info" or "warn,velmora_lib=trace": the
// directive naming our target wins over a bare level. Unset, empty or unreadable
// filters give errors only.
spdlog::level::level_enum log_level_from(std::optional<std::string_view> filter);

// Installs the logger as the process default and registers it under its target name.
// A logger that cannot be installed leaves the program running without one.
void init_logging();

// The logger with the given level writing to `sink` (tests use an in-memory sink).
std::shared_ptr<spdlog::logger> make_logger(spdlog::sink_ptr sink, spdlog::level::level_enum level);

}  // namespace velmora::native

// Test-only: running helper programs, and update packages signed with Debian's minisign
// under a key pair made for the test (never one kept in the repository).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

struct ProgramRun {
    int exit_code = -1;  // -1: did not start or was killed
    std::string output;  // standard output
};

// Runs `argv` (argv[0] a path) with the given standard input, and waits for it.
ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input = {});

// A program left running, talked to through its standard input and output.
class RunningProgram {
public:
    explicit RunningProgram(const std::vector<std::string>& argv);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    // The next line of its output without the newline; nothing at its end.
    std::optional<std::string> read_line();
    void write(const std::string& text);
    // Closes its input and waits for it: its exit code and the rest of its output.
    ProgramRun finish();

private:
    int pid_ = -1, in_ = -1, out_ = -1;
    std::string buffered_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// The minisign program, or nothing when it is not installed.
std::optional<std::string> minisign_program();

// A key pair made with `minisign -G -W` in `folder`.
class SigningKey {
public:
    explicit SigningKey(const std::filesystem::path& folder);
    // The public key file's text, and its base64 as the build setting holds it.
    const std::string& public_file() const { return public_file_; }
    std::string public_base64() const;
    // The text of the signature file of `file`: "ED" (prehashed), or "Ed" when `legacy`.
    std::string sign(const std::filesystem::path& file, bool legacy = false,
                     const std::string& trusted_comment = "velmora test package") const;

private:
    std::filesystem::path pub_, sec_;
    std::string public_file_;
};

// A signature file with its algorithm bytes replaced ("Ed" <-> "ED"), all else kept.
std::string with_algorithm(const std::string& signature_file, const std::string& algorithm);

}  // namespace velmora::testing

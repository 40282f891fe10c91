/*
 * Runs external programs over pipes and uses that to make minisign keys and signatures for the
 * tests. A RunningProgram feeds a child's standard input and reads its output by line; finish()
 * closes the input, collects the remaining output and reaps the child. SigningKey goes through
 * run_program for key generation and signing, exchanging data with minisign by files in the given
 * folder.
 */
#include "test_signing.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {

namespace fs = std::filesystem;

RunningProgram::RunningProgram(const std::vector<std::string>& argv) {
    // A child that ended early must fail the test, not kill the test program.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    // Close-on-exec drops the child's spare pipe ends. Were it to keep the write end of its own
    // input, it would not see the input end when the parent closes it.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // The copies dup2 makes on 0 and 1 do not carry close-on-exec, so they survive execv.
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv failed. _exit skips the exit handlers and buffered output copied
        // from the parent; finish() then reports 127.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, reading the output would not reach its end.
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
}

RunningProgram::~RunningProgram() { finish(); }

std::optional<std::string> RunningProgram::read_line() {
    char buf[4096];
    for (;;) {
        // One read may bring several lines: from "a\nb\nc" the first call returns "a" and keeps
        // "b\nc". A last line without a newline is not returned here but stays for finish().
        if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            return line;
        }
        ssize_t n = out_ < 0 ? 0 : read(out_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

void RunningProgram::write(const std::string& text) {
    std::size_t off = 0;
    while (in_ >= 0 && off < text.size()) {
        ssize_t w = ::write(in_, text.data() + off, text.size() - off);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
}

ProgramRun RunningProgram::finish() {
    ProgramRun run;
    // The order matters: closing the input lets a child that reads to its end finish, and emptying
    // the pipe before waitpid keeps it from blocking on a full one.
    if (in_ >= 0) close(in_);
    in_ = -1;
    run.output = std::move(buffered_);
    buffered_.clear();
    char buf[4096];
    if (out_ >= 0) {
        for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<std::size_t>(n));
        close(out_);
        out_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
        if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
        // With the descriptors and pid reset, a second finish(), such as the destructor's, does
        // nothing.
        pid_ = -1;
    }
    return run;
}

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input) {
    RunningProgram p(argv);
    p.write(input);
    return p.finish();
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::optional<std::string> minisign_program() {
    for (const char* p : {"/usr/bin/minisign", "/usr/local/bin/minisign"})
        if (access(p, X_OK) == 0) return std::string(p);
    return std::nullopt;
}

SigningKey::SigningKey(const fs::path& folder) : pub_(folder / "test.pub"), sec_(folder / "test.key") {
    auto minisign = minisign_program();
    if (!minisign) throw std::runtime_error("minisign is not installed");
    // -W makes a key without a password, so nothing prompts; -f overwrites an earlier key pair.
    auto r = run_program({*minisign, "-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()});
    if (r.exit_code != 0) throw std::runtime_error("minisign -G failed");
    public_file_ = read_file(pub_);
}

std::string SigningKey::public_base64() const {
    std::string b64(sodium_base64_encoded_len(public_file_.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(public_file_.data()),
                      public_file_.size(), sodium_base64_VARIANT_ORIGINAL);
    b64.resize(b64.size() - 1);
    return b64;
}

std::string SigningKey::sign(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
    fs::path sig = file;
    // Appends to the whole name: "package" becomes "package.minisig".
    sig += ".minisig";
    std::vector<std::string> argv = {*minisign_program(), "-S", "-s", sec_.string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted_comment};
    // Index 2 lies just behind "-S". The flag asks for the legacy form, which signs the file
    // itself instead of its digest.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (run_program(argv).exit_code != 0) throw std::runtime_error("minisign -S failed");
    std::string text = read_file(sig);
    std::error_code ec;
    fs::remove(sig, ec);
    return text;
}

std::string with_algorithm(const std::string& signature_file, const std::string& algorithm) {
    std::istringstream in(signature_file);
    std::string comment, line, rest;
    std::getline(in, comment);
    std::getline(in, line);
    // The trusted comment and global signature lines are carried over unchanged.
    rest.assign(std::istreambuf_iterator<char>(in), {});
    // 2 algorithm letters, 8 bytes of key id and 64 of signature; another decoded size is refused.
    unsigned char raw[74];
    std::size_t n = 0;
    if (sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &n, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        n != sizeof raw)
        throw std::runtime_error("not a minisign signature line");
    // Only the letters change, so the signature bytes stay those made for the former algorithm.
    // `algorithm` must have two characters.
    raw[0] = static_cast<unsigned char>(algorithm[0]);
    raw[1] = static_cast<unsigned char>(algorithm[1]);
    std::string b64(sodium_base64_encoded_len(sizeof raw, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), raw, sizeof raw, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a closing NUL, which is no part of the text.
    b64.resize(b64.size() - 1);
    return comment + "\n" + b64 + "\n" + rest;
}

}  // namespace velmora::testing

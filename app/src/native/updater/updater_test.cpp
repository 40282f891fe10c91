#include "updater.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "app_config.h"
#include "bridge.h"
#include "https_server.h"
#include "json_writer.h"
#include "test_signing.h"

#if !defined(VELMORA_PROBE_OLD) || !defined(VELMORA_PROBE_STATIC) || !defined(VELMORA_PROBE_STATIC_PIE) || \
    !defined(VELMORA_PROBE_LIBRARY)
#error "VELMORA_PROBE_OLD, VELMORA_PROBE_STATIC, VELMORA_PROBE_STATIC_PIE and VELMORA_PROBE_LIBRARY must name the probes"
#endif

namespace {
// A libcurl that refuses one option, played for the tests: this definition takes the
// place of libcurl's for the code linked into this program, and hands every other
// option on to the real one. Every value the updater sets is one machine word (a long,
// a curl_off_t or a pointer), passed the same way through the variable arguments.
std::atomic<int> refused_option{-1};
std::atomic<int> options_set{0};
}  // namespace

extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    ++options_set;
    va_list ap;
    va_start(ap, option);
    void* value = va_arg(ap, void*);
    va_end(ap);
    if (static_cast<int>(option) == refused_option.load()) return CURLE_UNKNOWN_OPTION;
    using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
    static const auto real = reinterpret_cast<Setopt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
    return real(handle, option, value);
}

namespace velmora::native {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::Response;
using Kind = DispatchResult::Kind;

const testing::TestAuthority& authority() {
    static const testing::TestAuthority a = testing::make_test_authority();
    return a;
}

struct Outcome {
    DispatchResult result;
    std::vector<nlohmann::json> events;
};

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// The value of type T at `offset` in `bytes`, and `bytes` with it replaced.
template <typename T>
T value_at(const std::string& bytes, std::size_t offset) {
    T v{};
    if (offset > bytes.size() || sizeof v > bytes.size() - offset)
        ADD_FAILURE() << "no value at " << offset;
    else
        std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}
template <typename T>
std::string patched(std::string bytes, std::size_t offset, T value) {
    if (offset > bytes.size() || sizeof value > bytes.size() - offset)
        ADD_FAILURE() << "nothing to replace at " << offset;
    else
        std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
}

// Where the first program header of `type` starts in `elf`, one of this build's programs.
std::optional<std::size_t> program_header(const std::string& elf, std::uint32_t type) {
    const auto h = value_at<Elf64_Ehdr>(elf, 0);
    for (std::size_t i = 0; i < h.e_phnum; ++i) {
        const std::size_t at = h.e_phoff + i * sizeof(Elf64_Phdr);
        if (value_at<Elf64_Phdr>(elf, at).p_type == type) return at;
    }
    return std::nullopt;
}

// Where the first entry of `tag` in the dynamic section of `elf`, one of this build's
// files, starts.
std::optional<std::size_t> dynamic_entry(const std::string& elf, Elf64_Sxword tag) {
    const auto header = program_header(elf, PT_DYNAMIC);
    if (!header) return std::nullopt;
    const auto dynamic = value_at<Elf64_Phdr>(elf, *header);
    for (std::size_t at = dynamic.p_offset; at + sizeof(Elf64_Dyn) <= dynamic.p_offset + dynamic.p_filesz;
         at += sizeof(Elf64_Dyn)) {
        const auto d = value_at<Elf64_Dyn>(elf, at);
        if (d.d_tag == tag) return at;
        if (d.d_tag == DT_NULL) break;
    }
    return std::nullopt;
}

// Whether `elf`, one of this build's files, is marked PIE in its dynamic section.
bool marked_pie(const std::string& elf) {
    const auto flags = dynamic_entry(elf, DT_FLAGS_1);
    return flags && (value_at<Elf64_Dyn>(elf, *flags).d_un.d_val & DF_1_PIE) != 0;
}

// The file of a shared library of this machine, as the loader finds it.
std::string library_file(const char* soname) {
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    link_map* map = nullptr;
    if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return {};
    return map->l_name;
}

// The trusted comment a release's signature carries.
std::string release_comment(const std::string& version, std::string_view platform = platform_key()) {
    return "velmora " + version + " " + std::string(platform);
}

// Waits for an answer that must come; a job that never answers fails the test instead of
// hanging it. The state is shared, so an answer arriving after the wait harms nothing.
template <typename T>
class Answer {
public:
    std::function<void(T)> callback() {
        return [state = state_](T value) {
            std::lock_guard lock(state->mu);
            state->value = std::move(value);
            state->cv.notify_all();
        };
    }
    std::optional<T> wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(state_->mu);
        if (!state_->cv.wait_for(lock, limit, [&] { return state_->value.has_value(); })) return std::nullopt;
        return state_->value;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> value;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::minisign_program()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh brings it)";
        char tmpl[] = "/tmp/velmora-updater-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        app_dir_ = root_ / "app";
        fs::create_directories(app_dir_);
        fs::create_directories(root_ / "keys");
        exe_ = app_dir_ / "velmora";
        fs::copy_file(VELMORA_PROBE_OLD, exe_);
        fs::permissions(exe_, fs::perms(0755));
        key_.emplace(root_ / "keys");
        package_ = testing::read_file(VELMORA_PROBE_NEW);
        testing::write_file(root_ / "keys" / "package", package_);
        signature_ = key_->sign(root_ / "keys" / "package", false, release_comment("0.1.3"));

        server_ = std::make_unique<HttpsServer>(authority(), [this](const std::string& path) {
            std::lock_guard lock(mu_);
            auto it = routes_.find(path);
            if (it == routes_.end()) return Response::with_body("not here", 404);
            return it->second;
        });
        set_manifest("0.1.3", signature_);
        route("/package", Response::with_body(package_));
        before_ = listing();
    }

    void TearDown() override {
        refused_option = -1;
        server_.reset();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    void route(const std::string& path, Response r) {
        std::lock_guard lock(mu_);
        routes_[path] = std::move(r);
    }

    std::string manifest_text(const std::string& version, const std::string& signature,
                              const std::string& url_path = "/package") {
        std::string out;
        stationeers::append_json_string(out, signature);
        return R"({"version":")" + version + R"(","notes":"Faster maps.","pub_date":"2025-06-01T12:00:00Z",)" +
               R"("platforms":{")" + std::string(platform_key()) + R"(":{"url":")" + server_->origin() + url_path +
               R"(","signature":)" + out + "}}}";
    }
    // The signature file of `bytes`, as the release key signs them.
    std::string sign(const std::string& bytes, const std::string& comment, bool legacy = false) {
        const fs::path file = root_ / "keys" / ("signed-" + decimal(++signed_));
        testing::write_file(file, bytes);
        return key_->sign(file, legacy, comment);
    }
    void set_manifest(const std::string& version, const std::string& signature) {
        route("/latest.json", Response::with_body(manifest_text(version, signature)));
    }

    UpdaterSettings settings() {
        auto key = minisign::parse_public_key_file(key_->public_file());
        EXPECT_TRUE(key);
        UpdaterSettings s;
        s.endpoint = server_->origin() + "/latest.json";
        s.key = *key;
        s.current_version = "0.1.2";
        s.executable = exe_;
        s.test_ca_pem = authority().ca_pem;
        // Limits on transfers that must succeed, far above what a loaded two-core machine
        // takes: a TLS handshake with the test server, which serves one connection after
        // another, there took over 5 s once. A case about a limit sets its own.
        s.connect_timeout_ms = 60'000;
        s.manifest_timeout_ms = 60'000;
        s.package_timeout_ms = 60'000;
        return s;
    }

    static DispatchResult check(Updater& u) {
        Answer<DispatchResult> answer;
        u.check(answer.callback());
        auto r = answer.wait();
        if (!r) {
            ADD_FAILURE() << "the check never answered";
            return {Kind::Error, "no answer"};
        }
        return std::move(*r);
    }

    // The update's number from a check that must find one.
    static std::uint64_t found(Updater& u) {
        DispatchResult r = check(u);
        EXPECT_EQ(r.kind, Kind::Ok) << r.text;
        auto j = nlohmann::json::parse(r.text, nullptr, false);
        if (!j.is_object() || !j["rid"].is_number_unsigned()) {
            ADD_FAILURE() << "no update found: " << r.text;
            return 0;
        }
        return j["rid"].get<std::uint64_t>();
    }

    // `on_event` sees each progress message first; what it throws leaves the callback.
    static Outcome download_and_install(Updater& u, std::uint64_t rid,
                                        std::function<void(const nlohmann::json&)> on_event = nullptr) {
        auto events = std::make_shared<std::vector<nlohmann::json>>();
        auto events_mu = std::make_shared<std::mutex>();
        Answer<DispatchResult> answer;
        u.download_and_install(
            rid,
            [events, events_mu, on_event](std::string m) {
                auto j = nlohmann::json::parse(m);
                {
                    std::lock_guard lock(*events_mu);
                    events->push_back(j);
                }
                if (on_event) on_event(j);
            },
            answer.callback());
        Outcome out;
        if (auto r = answer.wait())
            out.result = std::move(*r);
        else
            ADD_FAILURE() << "the install never answered";
        std::lock_guard lock(*events_mu);
        out.events = *events;
        return out;
    }

    // Every file in the program's folder with its bytes: what "nothing written" compares.
    std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> files;
        for (const auto& e : fs::directory_iterator(app_dir_)) files[e.path().filename().string()] = testing::read_file(e.path());
        return files;
    }

    std::string run_installed() const { return testing::run_program({exe_.string()}).output; }

    // Serves `bytes` as the package of 0.1.3, signed for that release, and installs it.
    Outcome serve_and_install(const std::string& bytes) {
        set_manifest("0.1.3", sign(bytes, release_comment("0.1.3")));
        route("/package", Response::with_body(bytes));
        Updater u(settings());
        return download_and_install(u, found(u));
    }

    fs::path root_, app_dir_, exe_;
    std::optional<testing::SigningKey> key_;
    std::string package_, signature_;
    std::unique_ptr<HttpsServer> server_;
    std::mutex mu_;
    std::map<std::string, Response> routes_;
    std::map<std::string, std::string> before_;
    int signed_ = 0;
};

TEST_F(UpdaterTest, CheckDescribesANewerRelease) {
    Updater u(settings());
    DispatchResult r = check(u);
    ASSERT_EQ(r.kind, Kind::Ok) << r.text;
    auto j = nlohmann::json::parse(r.text);
    EXPECT_TRUE(j["rid"].is_number_unsigned());
    EXPECT_EQ(j["currentVersion"], "0.1.2");
    EXPECT_EQ(j["version"], "0.1.3");
    EXPECT_EQ(j["date"], "2025-06-01T12:00:00Z");
    EXPECT_EQ(j["body"], "Faster maps.");
    EXPECT_EQ(j["rawJson"], nlohmann::json::parse(manifest_text("0.1.3", signature_)));
    // The address stays here: the page names the update by its number.
    EXPECT_FALSE(j.contains("url"));
    // A second check hands out a fresh number.
    auto again = nlohmann::json::parse(check(u).text);
    EXPECT_NE(again["rid"], j["rid"]);
}

TEST_F(UpdaterTest, NothingNewerIsNull) {
    Updater u(settings());
    for (const char* version : {"0.1.2", "0.1.2+build.9", "0.1.2-rc.1", "0.1.1", "0.0.9"}) {
        set_manifest(version, signature_);
        DispatchResult r = check(u);
        EXPECT_EQ(r.kind, Kind::Ok) << version << ": " << r.text;
        EXPECT_EQ(r.text, "null") << version;
    }
    EXPECT_EQ(listing(), before_);
}

TEST_F(UpdaterTest, AGoodUpdateInstallsOverTheProgramWhichThenRunsTheNewVersion) {
    ASSERT_EQ(run_installed(), "velmora-probe 0.1.2\n");
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "Ed" : "ED");
        fs::copy_file(VELMORA_PROBE_OLD, exe_, fs::copy_options::overwrite_existing);
        set_manifest("0.1.3", sign(package_, release_comment("0.1.3"), legacy));
        Updater u(settings());
        Outcome out = download_and_install(u, found(u));
        ASSERT_EQ(out.result.kind, Kind::Ok) << out.result.text;
        EXPECT_EQ(out.result.text, "null");

        // Started with the size, progress adding up to it, Finished last.
        ASSERT_GE(out.events.size(), 4u);
        EXPECT_EQ(out.events.front(),
                  (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
        EXPECT_EQ(out.events.back(), (nlohmann::json{{"event", "Finished"}}));
        std::uint64_t sum = 0;
        for (std::size_t i = 1; i + 1 < out.events.size(); ++i) {
            EXPECT_EQ(out.events[i]["event"], "Progress");
            sum += out.events[i]["data"]["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(sum, package_.size());

        const std::map<std::string, std::string> installed = {{"velmora", package_}};
        EXPECT_EQ(listing(), installed);
        struct stat st {};
        ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(run_installed(), "velmora-probe 0.1.3\n");
    }
}

// Every kind of program installs: linked dynamically (-pie, the other tests' package: an
// ET_DYN with a program interpreter, marked PIE), also as a linker that does not mark
// PIEs made it (no library name then tells it from a library), and linked statically,
// position-dependent (-static, an ET_EXEC) or static-pie (an ET_DYN with no interpreter,
// marked PIE).
TEST_F(UpdaterTest, EachKindOfProgramInstalls) {
    const std::string pie = testing::read_file(VELMORA_PROBE_NEW);
    const auto pie_flags = dynamic_entry(pie, DT_FLAGS_1);
    ASSERT_TRUE(pie_flags);
    const auto flags = value_at<Elf64_Dyn>(pie, *pie_flags).d_un.d_val;
    const std::string unmarked_pie =
        patched(pie, *pie_flags + offsetof(Elf64_Dyn, d_un), Elf64_Xword{flags & ~Elf64_Xword{DF_1_PIE}});
    struct Program {
        const char* name;
        std::string bytes;
        Elf64_Half type;
        bool interpreter, pie;
    };
    const Program programs[] = {
        {"-pie", pie, ET_DYN, true, true},
        {"-pie, not marked PIE", unmarked_pie, ET_DYN, true, false},
        {"-static", testing::read_file(VELMORA_PROBE_STATIC), ET_EXEC, false, false},
        {"-static-pie", testing::read_file(VELMORA_PROBE_STATIC_PIE), ET_DYN, false, true},
    };
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        // The build made the kind of program this case is about.
        ASSERT_EQ(value_at<Elf64_Ehdr>(p.bytes, 0).e_type, p.type);
        ASSERT_EQ(program_header(p.bytes, PT_INTERP).has_value(), p.interpreter);
        ASSERT_EQ(marked_pie(p.bytes), p.pie);
        ASSERT_FALSE(dynamic_entry(p.bytes, DT_SONAME));

        fs::copy_file(VELMORA_PROBE_OLD, exe_, fs::copy_options::overwrite_existing);
        Outcome out = serve_and_install(p.bytes);
        ASSERT_EQ(out.result.kind, Kind::Ok) << out.result.text;
        EXPECT_EQ(run_installed(), "velmora-probe 0.1.3\n");
    }
}

// A shared library that names a program interpreter, so that it can be started, is no
// program all the same: the machine's C library, signed for this release, is refused and
// the program's folder left as it was.
TEST_F(UpdaterTest, TheMachinesCLibraryIsRefused) {
    const std::string libc_file = library_file("libc.so.6");
    if (libc_file.empty()) GTEST_SKIP() << "this machine has no libc.so.6 for the loader to find: " << dlerror();
    const std::string libc = testing::read_file(libc_file);
    if (!program_header(libc, PT_INTERP))
        GTEST_SKIP() << libc_file << " names no program interpreter here, so it is not the library this is about";
    ASSERT_TRUE(dynamic_entry(libc, DT_SONAME)) << libc_file;
    Outcome out = serve_and_install(libc);
    EXPECT_EQ(out.result.kind, Kind::Error);
    EXPECT_EQ(out.result.text, "the update package was refused: it is a shared library, not a program") << libc_file;
    EXPECT_TRUE(listing() == before_) << "the program's folder changed";
    EXPECT_EQ(run_installed(), "velmora-probe 0.1.2\n");
}

TEST_F(UpdaterTest, DownloadAndInstallAreAlsoTwoSteps) {
    Updater u(settings());
    const std::uint64_t rid = found(u);
    std::promise<DispatchResult> downloaded;
    std::vector<std::string> events;
    u.download(rid, [&](std::string m) { events.push_back(m); }, [&](DispatchResult r) { downloaded.set_value(r); });
    DispatchResult d = downloaded.get_future().get();
    ASSERT_EQ(d.kind, Kind::Ok) << d.text;
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(run_installed(), "velmora-probe 0.1.2\n");  // nothing installed yet
    const std::uint64_t package_rid = std::stoull(d.text);

    auto install = [&](std::uint64_t update, std::uint64_t package) {
        std::promise<DispatchResult> p;
        u.install(update, package, [&](DispatchResult r) { p.set_value(r); });
        return p.get_future().get();
    };
    DispatchResult wrong = install(rid + 100, package_rid);
    EXPECT_EQ(wrong.kind, Kind::Error);
    EXPECT_EQ(run_installed(), "velmora-probe 0.1.2\n");
    DispatchResult ok = install(rid, package_rid);
    ASSERT_EQ(ok.kind, Kind::Ok) << ok.text;
    EXPECT_EQ(run_installed(), "velmora-probe 0.1.3\n");
    EXPECT_EQ(install(rid, package_rid).kind, Kind::Error);  // used up
    EXPECT_EQ(listing().size(), 1u);
}

TEST_F(UpdaterTest, APackageNeverInstalledIsRemovedWithTheUpdater) {
    {
        Updater u(settings());
        std::promise<DispatchResult> p;
        u.download(found(u), nullptr, [&](DispatchResult r) { p.set_value(r); });
        ASSERT_EQ(p.get_future().get().kind, Kind::Ok);
        EXPECT_EQ(listing().size(), 2u);  // the program and the verified package beside it
        std::string kept;
        for (const auto& [name, bytes] : listing())
            if (name != "velmora") kept = name;
        struct stat st {};
        ASSERT_EQ(::stat((app_dir_ / kept).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(listing(), before_);
}

TEST_F(UpdaterTest, RestartStartsTheRecordedPathWhichNowHoldsTheUpdate) {
    testing::RunningProgram running({exe_.string(), "--restart-on-line"});
    ASSERT_EQ(running.read_line(), "velmora-probe 0.1.2");
    Updater u(settings());
    ASSERT_EQ(download_and_install(u, found(u)).result.kind, Kind::Ok);
    running.write("restart\n");
    EXPECT_EQ(running.read_line(), "velmora-probe 0.1.3");
    EXPECT_EQ(running.finish().exit_code, 0);
}

TEST_F(UpdaterTest, TheBridgeNumbersProgressAndAnswersAfterTheEndMarker) {
    Updater u(settings());
    Bridge b("main", [](std::string_view, std::string_view) { return DispatchResult{Kind::NotOurs, ""}; }, nullptr);
    // The test's main loop: posted work waits here until the test runs it.
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> log;  // channel items and replies, in the order they reached the page
    b.attach_updater(
        u,
        [&](std::function<void()> work) {
            std::lock_guard lock(m);
            posted.push_back(std::move(work));
            cv.notify_one();
        },
        [&](std::uint32_t channel, std::uint64_t index, std::string_view item) {
            log.push_back(decimal(channel) + "#" + decimal(index) + " " + std::string(item));
        });
    int replies = 0;
    std::string last_reply;
    auto reply = [&](std::string envelope) {
        ++replies;
        last_reply = envelope;
        log.push_back("reply " + envelope);
    };
    auto run_until_replies = [&](int n) {
        while (replies < n) {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !posted.empty(); }));
            auto work = std::move(posted.front());
            posted.pop_front();
            lock.unlock();
            work();
        }
    };

    b.handle(R"({"cmd":"plugin:updater|check","args":{}})", reply);
    EXPECT_EQ(replies, 0);  // answered later, on the loop
    run_until_replies(1);
    auto found = nlohmann::json::parse(last_reply);
    ASSERT_EQ(found["ok"], true) << last_reply;
    const std::string rid = found["value"]["rid"].dump();

    log.clear();
    b.handle(R"({"cmd":"plugin:updater|download_and_install","args":{"onEvent":"__CHANNEL__:7","rid":)" + rid + "}}",
             reply);
    run_until_replies(2);
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0], "7#0 {\"message\":{\"event\":\"Started\",\"data\":{\"contentLength\":" + decimal(package_.size()) + "}}}");
    for (std::size_t i = 1; i + 3 < log.size(); ++i)
        EXPECT_TRUE(log[i].starts_with("7#" + decimal(i) + " {\"message\":{\"event\":\"Progress\"")) << log[i];
    EXPECT_EQ(log[log.size() - 3], "7#" + decimal(log.size() - 3) + " {\"message\":{\"event\":\"Finished\"}}");
    EXPECT_EQ(log[log.size() - 2], "7#" + decimal(log.size() - 2) + " {\"end\":true}");
    EXPECT_EQ(log.back(), R"(reply {"ok":true,"value":null})");
    EXPECT_EQ(run_installed(), "velmora-probe 0.1.3\n");

    // Arguments that name nothing are refused at once.
    struct Bad {
        std::string request, error;
    };
    for (const Bad& bad : std::vector<Bad>{
             {R"({"cmd":"plugin:updater|download_and_install","args":{"onEvent":"__CHANNEL__:7"}})",
              "plugin:updater|download_and_install needs \"rid\": the number of an update found by a check"},
             {R"({"cmd":"plugin:updater|download","args":{"rid":"1"}})",
              "plugin:updater|download needs \"rid\": the number of an update found by a check"},
             {R"({"cmd":"plugin:updater|download_and_install","args":{"rid":1,"onEvent":"channel 7"}})",
              "\"onEvent\" is not a callback channel"},
             {R"({"cmd":"plugin:updater|install","args":{"updateRid":1}})",
              "plugin:updater|install needs \"updateRid\" and \"bytesRid\": the numbers of an update and of its downloaded package"},
         }) {
        const int before = replies;
        b.handle(bad.request, reply);
        ASSERT_EQ(replies, before + 1) << bad.request;
        EXPECT_EQ(nlohmann::json::parse(last_reply)["error"], bad.error);
    }
}

// Each of these is refused, and the program's folder is left exactly as it was.
TEST_F(UpdaterTest, RefusedUpdatesWriteNothing) {
    auto other_dir = root_ / "other-key";
    fs::create_directories(other_dir);
    testing::SigningKey other(other_dir);
    testing::write_file(other_dir / "package", package_);
    std::string tampered = package_;
    tampered[tampered.size() / 2] ^= 0x40;
    // An older release's signature with its trusted comment edited to the served version.
    std::string edited = sign(package_, release_comment("0.1.0"));
    edited.replace(edited.find(release_comment("0.1.0")), release_comment("0.1.0").size(), release_comment("0.1.3"));
    const std::string legacy = sign(package_, release_comment("0.1.3"), true);
    // Signed files that are not a program for this machine, each signed for this release.
    const std::string text = "Release notes for 0.1.3: faster maps.\n";
    const Elf64_Half other_machine = platform_key() == "linux-x86_64" ? EM_AARCH64 : EM_X86_64;
    const std::string libz_file = library_file("libz.so.1");
    ASSERT_FALSE(libz_file.empty()) << dlerror();
    const std::string libz = testing::read_file(libz_file);
    const std::string library_with_interpreter = testing::read_file(VELMORA_PROBE_LIBRARY);
    // The build made the library that case is about.
    ASSERT_TRUE(program_header(library_with_interpreter, PT_INTERP));
    ASSERT_TRUE(dynamic_entry(library_with_interpreter, DT_SONAME));
    ASSERT_FALSE(marked_pie(library_with_interpreter));
    const std::string static_pie = testing::read_file(VELMORA_PROBE_STATIC_PIE);
    const std::size_t interp = program_header(package_, PT_INTERP).value();
    const auto interp_header = value_at<Elf64_Phdr>(package_, interp);
    const std::size_t dynamic = program_header(static_pie, PT_DYNAMIC).value();
    const std::string refused = "the update package was refused: ";
    const std::string not_a_program = refused + "it is not a program (it has no ELF header)";
    const std::string other_kind =
        refused + "it is a program for another kind of machine, not for " +
        (platform_key() == "linux-x86_64" ? "x86-64" : "AArch64");
    const std::string not_executable = refused + "it is an ELF file but not an executable program";
    const std::string library = refused + "it is a shared library, not a program";
    const std::string damaged = refused + "it is a damaged or truncated ELF file: ";
    const std::string bad_headers = damaged + "its program headers are missing or lie beyond its end";
    const std::string bad_segment = damaged + "a segment lies beyond its end";
    struct NotAProgram {
        const char* name;
        std::string bytes;
        std::string error;
    };
    const std::vector<NotAProgram> not_programs = {
        {"a signed text file", text, not_a_program},
        {"a signed file shorter than an ELF header", package_.substr(0, 40), not_a_program},
        {"a program for another machine", patched(package_, offsetof(Elf64_Ehdr, e_machine), other_machine), other_kind},
        {"a 32-bit program", patched(package_, EI_CLASS, std::uint8_t{ELFCLASS32}), other_kind},
        {"a big-endian program", patched(package_, EI_DATA, std::uint8_t{ELFDATA2MSB}), other_kind},
        {"an object file", patched(package_, offsetof(Elf64_Ehdr, e_type), Elf64_Half{ET_REL}), not_executable},
        {"a core dump", patched(package_, offsetof(Elf64_Ehdr, e_type), Elf64_Half{ET_CORE}), not_executable},
        // An ET_DYN like a position-independent program, but with neither a program
        // interpreter nor the PIE flag: it cannot be started.
        {"a shared library of this machine (libz.so.1)", libz, library},
        // One that names a program interpreter but has a library name and no PIE flag.
        {"a shared library built with a program interpreter", library_with_interpreter, library},
        // Headers that lie about where the rest is: refused, never read past the end.
        {"a program cut off after its ELF header", package_.substr(0, sizeof(Elf64_Ehdr) + 8), bad_headers},
        {"no program headers", patched(package_, offsetof(Elf64_Ehdr, e_phnum), Elf64_Half{0}), bad_headers},
        {"program headers of another size",
         patched(package_, offsetof(Elf64_Ehdr, e_phentsize), Elf64_Half{sizeof(Elf64_Phdr) - 8}), bad_headers},
        {"program headers at the end of the file",
         patched(package_, offsetof(Elf64_Ehdr, e_phoff), Elf64_Off{package_.size()}), bad_headers},
        {"a program header offset that wraps around",
         patched(package_, offsetof(Elf64_Ehdr, e_phoff), ~Elf64_Off{0} - 15), bad_headers},
        {"more program headers than the file holds",
         patched(package_, offsetof(Elf64_Ehdr, e_phnum), Elf64_Half{0xFFFE}), bad_headers},
        {"a program cut short", package_.substr(0, package_.size() / 2), bad_segment},
        {"a program interpreter beyond the end",
         patched(package_, interp + offsetof(Elf64_Phdr, p_offset), Elf64_Off{package_.size() - 4}), bad_segment},
        {"a program interpreter without its terminating NUL",
         patched(package_, interp_header.p_offset + interp_header.p_filesz - 1, 'x'),
         damaged + "its program interpreter is not a path"},
        {"a dynamic section running beyond the end",
         patched(static_pie, dynamic + offsetof(Elf64_Phdr, p_filesz), Elf64_Xword{static_pie.size()}), bad_segment},
    };

    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&)> setup;
        std::string error;
    };
    std::vector<Case> cases = {
        {"a tampered package byte", [&](auto&) { route("/package", Response::with_body(tampered)); },
         "the update package was refused: the signature does not match the package"},
        {"another key", [&](auto&) { set_manifest("0.1.3", other.sign(other_dir / "package")); },
         "the update package was refused: the signature was made with key "},
        {"a trusted comment edited to the served version", [&](auto&) { set_manifest("0.1.3", edited); },
         "the update package was refused: the signature's trusted comment has been altered"},
        // Signed with the release key, but not for this version and platform.
        {"an older release served as a newer one", [&](auto&) { set_manifest("9.9.9", signature_); },
         refused + "its signature is for \"" + release_comment("0.1.3") + "\", not for \"" + release_comment("9.9.9") +
             "\""},
        {"another platform's package", [&](auto&) {
             set_manifest("0.1.3", sign(package_, release_comment("0.1.3", "linux-riscv64")));
         },
         refused + "its signature is for \"" + release_comment("0.1.3", "linux-riscv64") + "\", not for \"" +
             release_comment("0.1.3") + "\""},
        {"a comment without the platform", [&](auto&) { set_manifest("0.1.3", sign(package_, "velmora 0.1.3")); },
         refused + "its signature is for \"velmora 0.1.3\", not for \"" + release_comment("0.1.3") + "\""},
        {"a comment with more after it", [&](auto&) {
             set_manifest("0.1.3", sign(package_, release_comment("0.1.3") + " beta"));
         },
         refused + "its signature is for \"" + release_comment("0.1.3") + " beta\""},
        {"an ED signature read as Ed", [&](auto&) { set_manifest("0.1.3", testing::with_algorithm(signature_, "Ed")); },
         "the update package was refused: the signature does not match the package"},
        {"an Ed signature read as ED", [&](auto&) { set_manifest("0.1.3", testing::with_algorithm(legacy, "ED")); },
         "the update package was refused: the signature does not match the package"},
        {"a redirect to http", [&](auto&) {
             route("/package", Response::redirect(302, "http://127.0.0.1:" + decimal(server_->port()) + "/plain"));
         },
         "update download failed: the server redirected the update package to an address that is not https://"},
        {"an announced package above 512 MiB", [&](auto&) {
             route("/package", Response::with_body(package_).announcing((std::uint64_t{512} << 20) + 1).cut(0));
         },
         "update download failed: the update package is larger than 512 MiB"},
        {"a streamed package above its cap", [&](UpdaterSettings& s) {
             s.package_cap = 64 * 1024;
             route("/package", Response::with_body(package_).until_close());
         },
         "update download failed: the update package is larger than 65536 bytes"},
        {"a connection dropped mid-download", [&](auto&) {
             route("/package", Response::with_body(package_).cut(package_.size() / 2));
         },
         "update download failed: "},
        {"a package that is not there", [&](auto&) { route("/package", Response::with_body("gone", 404)); },
         "update download failed: the server answered HTTP 404 for the update package"},
    };
    for (const auto& n : not_programs) {
        const std::string signature = sign(n.bytes, release_comment("0.1.3"));
        cases.push_back({n.name,
                         [&, signature, bytes = n.bytes](auto&) {
                             set_manifest("0.1.3", signature);
                             route("/package", Response::with_body(bytes));
                         },
                         n.error});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_manifest("0.1.3", signature_);
        route("/package", Response::with_body(package_));
        UpdaterSettings s = settings();
        c.setup(s);
        Updater u(std::move(s));
        Outcome out = download_and_install(u, found(u));
        EXPECT_EQ(out.result.kind, Kind::Error);
        EXPECT_TRUE(out.result.text.starts_with(c.error)) << out.result.text;
        EXPECT_EQ(listing(), before_);
    }

    Updater u(settings());
    Outcome unknown = download_and_install(u, 4242);
    EXPECT_EQ(unknown.result.kind, Kind::Error);
    EXPECT_EQ(unknown.result.text, "no update has the number 4242: check for updates again");
    EXPECT_EQ(listing(), before_);
}

TEST_F(UpdaterTest, RefusedChecksSayWhy) {
    const std::string big(kManifestCap + 1, ' ');
    struct Case {
        const char* name;
        std::function<void(UpdaterSettings&)> setup;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an http endpoint", [&](UpdaterSettings& s) {
             s.endpoint = "http://127.0.0.1:" + decimal(server_->port()) + "/latest.json";
         },
         "update check failed: the update manifest address is not https://"},
        {"a redirect to http", [&](auto&) {
             route("/latest.json", Response::redirect(301, "http://127.0.0.1:" + decimal(server_->port()) + "/latest.json"));
         },
         "update check failed: the server redirected the update manifest to an address that is not https://"},
        {"an announced manifest above 1 MiB", [&](auto&) { route("/latest.json", Response::with_body(big)); },
         "update check failed: the update manifest is larger than 1 MiB"},
        {"a streamed manifest above 1 MiB", [&](auto&) { route("/latest.json", Response::with_body(big).until_close()); },
         "update check failed: the update manifest is larger than 1 MiB"},
        {"a malformed manifest", [&](auto&) { route("/latest.json", Response::with_body(R"({"version":"0.1.3"})")); },
         "the update manifest is malformed: \"platforms\" is missing or not an object"},
        // The manifest is passed on to the page whole, so it must be one JSON value and
        // nothing else: bytes after a NUL would reach the page unread.
        {"a manifest with a NUL byte and more after it", [&](auto&) {
             route("/latest.json",
                   Response::with_body(manifest_text("0.1.3", signature_) + std::string(1, '\0') + "\"}]garbage"));
         },
         "the update manifest is malformed: it holds a NUL byte"},
        {"a manifest with a second value after it", [&](auto&) {
             route("/latest.json", Response::with_body(manifest_text("0.1.3", signature_) + " {}"));
         },
         "the update manifest is malformed: it is not JSON"},
        {"a missing manifest", [&](auto&) { route("/latest.json", Response::with_body("", 500)); },
         "update check failed: the server answered HTTP 500 for the update manifest"},
        {"an untrusted certificate", [&](UpdaterSettings& s) { s.test_ca_pem = testing::make_test_authority().ca_pem; },
         "update check failed: "},
        // Last: the server stays busy with it until it stops.
        {"a server that does not answer", [&](UpdaterSettings& s) {
             s.manifest_timeout_ms = 300;
             route("/latest.json", Response::with_body("{}").stalling(3000));
         },
         "update check failed: the update manifest did not arrive in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_manifest("0.1.3", signature_);
        UpdaterSettings s = settings();
        c.setup(s);
        Updater u(std::move(s));
        DispatchResult r = check(u);
        EXPECT_EQ(r.kind, Kind::Error);
        EXPECT_TRUE(r.text.starts_with(c.error)) << r.text;
    }
    EXPECT_EQ(listing(), before_);
}

// A transfer that stays under the lowest speed for the whole window is given up long
// before its total timeout, and what it wrote goes with it; one that keeps above it,
// however long it takes, ends normally. Here the window is 2 s instead of 60 s (libcurl
// samples the speed once a second, so a window of 1 s is too short to be fair).
TEST_F(UpdaterTest, ATransferThatStaysTooSlowIsGivenUp) {
    const std::string too_slow = " arrived too slowly (under 1024 bytes a second for 2 s)";
    UpdaterSettings s = settings();
    s.low_speed_bytes_per_second = 1024;
    s.low_speed_seconds = 2;
    const std::string manifest = manifest_text("0.1.3", signature_);

    // A manifest at 4 bytes a second.
    route("/latest.json", Response::with_body(manifest).trickling(1, 250));
    {
        Updater u(s);
        DispatchResult r = check(u);
        EXPECT_EQ(r.kind, Kind::Error);
        EXPECT_EQ(r.text, "update check failed: the update manifest" + too_slow);
    }

    // A package at 4 bytes a second: the part it wrote is removed.
    route("/latest.json", Response::with_body(manifest));
    route("/package", Response::with_body(package_).trickling(1, 250));
    {
        Updater u(s);
        Outcome out = download_and_install(u, found(u));
        EXPECT_EQ(out.result.kind, Kind::Error);
        EXPECT_EQ(out.result.text, "update download failed: the update package" + too_slow);
        ASSERT_FALSE(out.events.empty());
        EXPECT_EQ(out.events.front()["event"], "Started");  // bytes had arrived
        EXPECT_EQ(listing(), before_);
    }

    // A manifest at 200 bytes a second, above a lowest speed of 16, takes longer than
    // the window and arrives.
    ASSERT_GT(manifest.size(), 400u);
    s.low_speed_bytes_per_second = 16;
    route("/latest.json", Response::with_body(manifest).trickling(50, 250));
    Updater u(s);
    DispatchResult r = check(u);
    EXPECT_EQ(r.kind, Kind::Ok) << r.text;
}

// libcurl times a transfer out with one code whichever limit ended it; the texts here are
// the ones it writes for each. A transfer that ran its full time is never called slow,
// and one given up for its speed is, however long it ran.
TEST(UpdaterTimeouts, TheReasonIsTheLimitLibcurlNames) {
    UpdaterSettings s;
    s.low_speed_bytes_per_second = 1024;
    s.low_speed_seconds = 60;
    const std::string slow = "the update manifest arrived too slowly (under 1024 bytes a second for 60 s)";
    const std::string late = "the update manifest did not arrive in time (";
    const struct {
        std::string_view curl_text;
        std::string reason;
    } cases[] = {
        {"Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds", slow},
        {"Operation timed out after 299 milliseconds with 0 bytes received",
         late + "Operation timed out after 299 milliseconds with 0 bytes received)"},
        {"Operation timed out after 60000 milliseconds with 512 out of 2048 bytes received",
         late + "Operation timed out after 60000 milliseconds with 512 out of 2048 bytes received)"},
        {"Connection timed out after 15001 milliseconds", late + "Connection timed out after 15001 milliseconds)"},
        {"Resolving timed out after 15000 milliseconds", late + "Resolving timed out after 15000 milliseconds)"},
        {"SSL connection timeout", late + "SSL connection timeout)"},
        {"", late + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + ")"},
    };
    for (const auto& c : cases) EXPECT_EQ(timed_out_reason("the update manifest", c.curl_text, s), c.reason) << c.curl_text;

    s.low_speed_bytes_per_second = 16;
    s.low_speed_seconds = 2;
    EXPECT_EQ(timed_out_reason("the update package",
                               "Operation too slow. Less than 16 bytes/sec transferred the last 2 seconds", s),
              "the update package arrived too slowly (under 16 bytes a second for 2 s)");
}

// A libcurl that cannot hold a transfer to its settings (the https:// restrictions need
// 7.85 or newer) runs no transfer at all.
// The settings the program itself runs its updater with, where every test above sets its
// own: a transfer under 1 KiB a second for a minute is given up, the manifest and the
// package have their caps, and only the system's certificate authorities are trusted.
TEST(UpdaterSettingsOfTheProgram, GiveUpUnder1KiBASecondForAMinute) {
    const AppConfig& config = app_config();
    const UpdaterSettings s = program_updater_settings(config, "/opt/velmora/velmora");
    EXPECT_EQ(s.low_speed_bytes_per_second, 1024);
    EXPECT_EQ(s.low_speed_seconds, 60);
    EXPECT_EQ(s.manifest_cap, std::size_t{1} << 20);
    EXPECT_EQ(s.package_cap, std::uint64_t{512} << 20);
    EXPECT_TRUE(s.test_ca_pem.empty());
    EXPECT_EQ(s.executable, fs::path("/opt/velmora/velmora"));
    EXPECT_EQ(s.current_version, config.version);
    EXPECT_EQ(s.endpoint, config.updater.endpoints.empty() ? std::string() : std::string(config.updater.endpoints[0]));
}

TEST_F(UpdaterTest, ATransferSettingLibcurlRefusesStopsTheTransfer) {
    const std::string refused = "this libcurl cannot limit transfers to https:// (";
    const std::string needed = ": An unknown option was passed in to libcurl); libcurl 7.85 or newer is needed";
    struct Case {
        CURLoption option;
        std::string reason;
    };
    const Case cases[] = {
        {CURLOPT_PROTOCOLS_STR, refused + "CURLOPT_PROTOCOLS_STR" + needed},
        {CURLOPT_REDIR_PROTOCOLS_STR, refused + "CURLOPT_REDIR_PROTOCOLS_STR" + needed},
        {CURLOPT_MAXFILESIZE_LARGE,
         "libcurl refused the transfer setting CURLOPT_MAXFILESIZE_LARGE: An unknown option was passed in to libcurl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        Updater u(settings());
        const std::uint64_t rid = found(u);
        const int requests = server_->requests();

        refused_option = c.option;
        DispatchResult r = check(u);
        EXPECT_EQ(r.kind, Kind::Error);
        EXPECT_EQ(r.text, "update check failed: " + c.reason);
        Outcome out = download_and_install(u, rid);
        EXPECT_EQ(out.result.kind, Kind::Error);
        EXPECT_EQ(out.result.text, "update download failed: " + c.reason);
        EXPECT_TRUE(out.events.empty());
        refused_option = -1;

        EXPECT_EQ(server_->requests(), requests);
        EXPECT_EQ(listing(), before_);
    }
}

TEST_F(UpdaterTest, ABuildWithoutAFeedMakesNoNetworkAttempt) {
    UpdaterSettings s = settings();
    s.endpoint.clear();
    Updater u(std::move(s));
    const int options = options_set.load();
    for (int i = 0; i < 2; ++i) {
        DispatchResult r = check(u);
        EXPECT_EQ(r.kind, Kind::Error);
        EXPECT_EQ(r.text, "Updates are not set up for this build.");
    }
    EXPECT_EQ(options_set.load(), options);  // not one transfer was set up
    EXPECT_EQ(server_->requests(), 0);
    EXPECT_EQ(listing(), before_);
}

// A job that throws still answers, and what it had written goes with it.
TEST_F(UpdaterTest, AJobThatThrowsAnswersAndLeavesNoFile) {
    Updater u(settings());
    bool saw_file = false;
    Outcome out = download_and_install(u, found(u), [&](const nlohmann::json& event) {
        if (event["event"] != "Finished") return;
        saw_file = listing().size() == 2;  // the program and the downloaded package
        throw std::bad_alloc();
    });
    EXPECT_TRUE(saw_file);
    EXPECT_EQ(out.result.kind, Kind::Error);
    EXPECT_EQ(out.result.text, "the update failed: out of memory");
    EXPECT_EQ(listing(), before_);

    // Any other exception says what it was; the updater keeps working afterwards.
    out = download_and_install(u, found(u), [](const nlohmann::json& event) {
        if (event["event"] == "Finished") throw std::runtime_error("the progress could not be sent");
    });
    EXPECT_EQ(out.result.text, "the update failed: the progress could not be sent");
    EXPECT_EQ(listing(), before_);
    ASSERT_EQ(download_and_install(u, found(u)).result.kind, Kind::Ok);
    EXPECT_EQ(run_installed(), "velmora-probe 0.1.3\n");
}

TEST_F(UpdaterTest, PackagesLeftByAnEarlierRunAreRemovedOnceADayOld) {
    const auto now = fs::file_time_type::clock::now();
    struct Left {
        std::string name;
        std::chrono::hours age;
        bool removed;
    };
    const Left left[] = {
        {".velmora.update-Ab12Cd", std::chrono::hours(25), true},
        {".velmora.update-Ef34Gh", std::chrono::hours(24 * 30), true},
        // Perhaps another running copy's download.
        {".velmora.update-Ij56Kl", std::chrono::hours(1), false},
        // Not ours.
        {".other.update-Mn78Op", std::chrono::hours(48), false},
        {"velmora.update-Qr90St", std::chrono::hours(48), false},
        {"notes.txt", std::chrono::hours(48), false},
    };
    std::map<std::string, std::string> expected = before_;
    for (const Left& l : left) {
        testing::write_file(app_dir_ / l.name, "half a package");
        std::error_code ec;
        fs::last_write_time(app_dir_ / l.name, now - l.age, ec);
        ASSERT_FALSE(ec) << ec.message();
        if (!l.removed) expected[l.name] = "half a package";
    }
    // Only files: a folder of that name is no package.
    fs::create_directory(app_dir_ / ".velmora.update-folder");
    std::error_code ec;
    fs::last_write_time(app_dir_ / ".velmora.update-folder", now - std::chrono::hours(48), ec);

    Updater u(settings());
    check(u);  // runs after the clean-up
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(app_dir_))
        if (e.is_regular_file()) files[e.path().filename().string()] = testing::read_file(e.path());
    EXPECT_EQ(files, expected);
    EXPECT_TRUE(fs::is_directory(app_dir_ / ".velmora.update-folder"));
}

}  // namespace
}  // namespace velmora::native

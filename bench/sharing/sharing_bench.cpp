// The share password's verifier derivation (PBKDF2-HMAC-SHA-256, 210000 iterations), beside `openssl kdf`
// deriving the same key from the same salt in the same run, and building and encoding the share document of
// a 2,000-line record.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/sharing/share_doc.h"
#include "app/sharing/share_password.h"
#include "platform/crypto/crypto.h"

namespace {

using namespace ondrel;
namespace crypto = platform::crypto;

const std::string kPassword = "amber-42-wind";
// Drawn at random on the first call and then kept for the process, so both derivation rows and the
// expected key use the same salt.
const crypto::Bytes& salt() {
    static const crypto::Bytes s = crypto::randomBytes(SharePassword::saltBytes);
    return s;
}

void BM_VerifierDerivation(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(SharePassword::verifier(kPassword, salt(), SharePassword::iterations));
}
BENCHMARK(BM_VerifierDerivation)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the openssl command-line tool on the same password, salt and count (argv, no shell). Its
// process start is part of the figure; a failed run stops the benchmark with an error.
void BM_OpensslKdf(benchmark::State& state) {
    const std::string saltHex = crypto::toHex(salt());
    // Passed straight to execvp as separate arguments, so nothing needs quoting. The key length is
    // in bytes: 32 is one SHA-256 output.
    const std::vector<std::string> args = {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256",
                                           "-kdfopt", "pass:" + kPassword, "-kdfopt", "hexsalt:" + saltHex,
                                           "-kdfopt", "iter:" + std::to_string(SharePassword::iterations), "PBKDF2"};
    std::vector<char*> argv;
    // The pointers refer to the strings owned by args, which must stay alive and unchanged until
    // the last exec. The cast only satisfies execvp's signature; it does not write to the strings.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Its key, upper-case hex in colon-separated pairs, must be ours.
    std::string expected;
    // Derived once before the timed loop, so our own derivation is not part of the openssl figure.
    for (std::uint8_t b : SharePassword::verifier(kPassword, salt(), SharePassword::iterations)) {
        static constexpr char hex[] = "0123456789ABCDEF";
        if (!expected.empty()) expected += ':';
        // High four bits first, then the low four: byte 0xAF gives index 10, then 15, hence "AF".
        expected += hex[b >> 4];
        expected += hex[b & 15];
    }
    for (auto _ : state) {
        int out[2];
        if (::pipe(out) != 0) {
            state.SkipWithError("pipe failed");
            break;
        }
        pid_t pid = ::fork();
        // The child sends its standard output into the pipe and becomes openssl. If exec fails,
        // _exit leaves with 127 without running the exit handlers or flushing the stdio buffers
        // copied from the parent; the status check below turns that into an error.
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string printed;
        char buf[256];
        // Reads to end of file before waiting for the child, so a child with more output than the
        // pipe holds cannot block while the parent waits for it.
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The exit code means something only after a normal exit, so WIFEXITED is tested first.
        // Only the leading part is compared, which lets the tool's trailing newline through.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed.substr(0, expected.size()) != expected) {
            state.SkipWithError("openssl kdf failed or derived another key");
            break;
        }
    }
}
BENCHMARK(BM_OpensslKdf)->Unit(benchmark::kMillisecond)->UseRealTime();

// Builds a record whose content is the same on every run. Lines are 3.55 seconds apart, so with
// 2000 of them the last starts at 1999 * 3.55 = 7096.45 seconds, inside the two-hour meeting of
// 7200.
Session longRecord(int lines) {
    Session s;
    s.id = "bench";
    s.title = "Weekly";
    s.renamed = true;
    s.startedAt = Date(std::chrono::seconds(1772357400));
    s.endedAt = s.startedAt + std::chrono::hours(2);
    for (int i = 0; i < lines; ++i) {
        TranscriptLine l;
        l.id = "l" + std::to_string(i);
        l.t = i * 3.55;
        l.speaker = i % 3 == 0 ? "me" : "them";
        l.src = "We should ship the release next week after the review / QA.";
        l.dst = "我们应该在评审和测试之后下周发布。";
        l.srcLang = "en";
        l.dstLang = "zh-Hans";
        if (l.speaker == "them") l.voice = i % 2;
        s.lines.push_back(std::move(l));
    }
    s.voiceNames = VoiceNames{{"0", "Ann"}};
    MeetingNotes notes;
    notes.summary = "说话人 1 proposes to ship next week.";
    // Topics start every ten minutes, from 0 to 11 * 600 = 6600 seconds, also within the meeting.
    for (int t = 0; t < 12; ++t) notes.topics.push_back(NoteTopic{t * 600.0, "Topic", "说话人 2 agrees", {"a", "b"}, {}, {}});
    s.notes = notes;
    return s;
}

void BM_ShareDocument2000Lines(benchmark::State& state) {
    const Session s = longRecord(2000);
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Both the projection and the encoding are timed; the record itself is built beforehand.
        std::string text = ShareProjection::encode(ShareProjection::doc(s, ShareScope::full, true));
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Uses the size of the last text for every iteration, which holds because each one encodes the
    // same unchanged record.
    state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_ShareDocument2000Lines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Speaks the sample call's lines with espeak-ng into one WAV file: each line in its speaker's voice, fitted
// (its rate raised, its silence trimmed) inside its turn window, silence everywhere else.
//   ondrel_make_sample <lines.txt> <out.wav>
#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The recording has this length whatever the lines say, so the turn windows must lie within it.
constexpr double kLength = 8.8;   // seconds of the recording
constexpr double kMargin = 0.03;  // kept free at both ends of a turn window

struct Voice {
    const char* name;
    int pitch;  // espeak-ng's 0-100 base pitch
    int range;
};
// Emma: a female variant, high; George: a male British voice, low.
const Voice kVoices[2] = {{"en-us+f3", 78, 60}, {"en-gb+m3", 22, 40}};

// One turn: `speaker` indexes kVoices (0 or 1), and `start` and `end` bound its window in seconds
// from the start of the recording.
struct Line {
    int speaker = 0;
    double start = 0, end = 0;
    std::string text;
};

// Where collect() puts its samples. It points at speak()'s local buffer only while a synthesis
// runs and is null otherwise.
std::vector<short>* sink = nullptr;

// Called by espeak-ng with each block of samples, and with null samples at the end. Returning 0
// lets the synthesis go on.
int collect(short* samples, int count, espeak_EVENT*) {
    if (samples && sink) sink->insert(sink->end(), samples, samples + count);
    return 0;
}

// Sets voice, rate, pitch and range on each call, because espeak-ng keeps them between calls and
// the lines may alternate speakers.
std::vector<short> speak(const Line& line, int rate) {
    const Voice& voice = kVoices[line.speaker];
    espeak_SetVoiceByName(voice.name);
    espeak_SetParameter(espeakRATE, rate, 0);
    espeak_SetParameter(espeakPITCH, voice.pitch, 0);
    espeak_SetParameter(espeakRANGE, voice.range, 0);
    std::vector<short> out;
    sink = &out;
    // The size includes the terminating zero, as espeak_Synth expects for text.
    espeak_Synth(line.text.c_str(), line.text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, nullptr);
    espeak_Synchronize();
    sink = nullptr;
    // Trim the silence espeak-ng leaves around the words.
    const short quiet = 200;
    auto first = std::find_if(out.begin(), out.end(), [&](short s) { return std::abs(s) > quiet; });
    // base() of the reverse match points just past the last loud sample: 0, 300, 5, -400, 0 is
    // trimmed to 300, 5, -400. Quiet samples between words stay.
    auto last = std::find_if(out.rbegin(), out.rend(), [&](short s) { return std::abs(s) > quiet; }).base();
    // With no loud sample `first` is the end and `last` the beginning, so the result is empty.
    if (first >= last) return {};
    return std::vector<short>(first, last);
}

// Reads rows such as `0 0.5 2.1 Hello there`. One bad row refuses the whole list, and so does a
// list without rows.
bool readLines(const char* path, std::vector<Line>& lines) {
    std::ifstream in(path);
    if (!in) return false;
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream row(text);
        // Keeps the decimal point a point, whatever locale the program runs in.
        row.imbue(std::locale::classic());
        Line line;
        row >> line.speaker >> line.start >> line.end;
        std::getline(row >> std::ws, line.text);
        // Catches a field that is not a number. A row that ends too early, such as `0 1.0`, is at
        // its end and is refused below for its empty text.
        if (!row.eof() && row.fail()) return false;
        if (line.speaker < 0 || line.speaker > 1 || line.end <= line.start || line.text.empty()) return false;
        lines.push_back(line);
    }
    return !lines.empty();
}

// Writes the lowest byte first, as WAV requires, whatever the machine's own byte order.
void put32(std::ofstream& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(char((v >> (8 * i)) & 0xff));
}
void put16(std::ofstream& out, uint16_t v) {
    out.put(char(v & 0xff));
    out.put(char(v >> 8));
}

bool writeWAV(const char* path, const std::vector<short>& samples, int rate) {
    std::ofstream out(path, std::ios::binary);
    const uint32_t bytes = uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36.
    put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);
    put16(out, 1);
    put32(out, uint32_t(rate));
    put32(out, uint32_t(rate * 2));
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, bytes);
    for (short s : samples) put16(out, uint16_t(s));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: ondrel_make_sample <lines.txt> <out.wav>\n";
        return 2;
    }
    std::vector<Line> lines;
    if (!readLines(argv[1], lines)) {
        std::cerr << "make_sample: unreadable lines in " << argv[1] << "\n";
        return 1;
    }
    // Returns the sample rate, or a negative value on failure. The option keeps espeak-ng from
    // ending the process itself, so the error below can be printed.
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) {
        std::cerr << "make_sample: espeak-ng did not start\n";
        return 1;
    }
    espeak_SetSynthCallback(collect);
    std::vector<short> mix(size_t(kLength * rate), 0);
    for (const Line& line : lines) {
        // A turn from 1.0 to 3.0 s leaves 1.94 s for speech.
        const double window = line.end - line.start - 2 * kMargin;
        std::vector<short> spoken;
        // Faster until the words fit their window.
        for (int wpm = 165; wpm <= espeakRATE_MAXIMUM; wpm += 15) {
            spoken = speak(line, wpm);
            // Stops at the first, and so slowest, rate that fits.
            if (spoken.size() <= size_t(window * rate)) break;
        }
        // Refuses both a line still too long at the last rate tried and one that trimmed to
        // nothing, which would have passed the length check.
        if (spoken.empty() || spoken.size() > size_t(window * rate)) {
            std::cerr << "make_sample: \"" << line.text << "\" does not fit its turn\n";
            return 1;
        }
        // Rounds up so that speech never starts inside the margin: at 22050 Hz a start of 1.0 s
        // gives 22711.5, so sample 22712.
        const size_t at = size_t(std::ceil((line.start + kMargin) * rate));
        // Replaces samples rather than mixing them, so where windows overlap the later row wins.
        std::copy(spoken.begin(), spoken.end(), mix.begin() + long(at));
    }
    // Reached only when each line has fitted, so a failed fit leaves the output path untouched.
    if (!writeWAV(argv[2], mix, rate)) {
        std::cerr << "make_sample: cannot write " << argv[2] << "\n";
        return 1;
    }
    return 0;
}

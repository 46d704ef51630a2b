/*
 * SDL media benchmark.
 *
 * CPU: plays an MP3 (default 4 minutes) through the SDL output into SDL's
 * disk driver with no delay, and decodes and resamples the same file in a
 * bare FFmpeg loop in the same run; goal: the output's CPU time at most 1.3
 * times the bare loop's. The output's time is the whole process's while it
 * plays, less the disk driver's own thread (it stands for the sound card,
 * and without a delay it writes silence whenever its queue is empty, which
 * no sound card does); the bare loop has no device at all.
 *
 * Drift: plays a sequence with a song (default 60 s) through the running
 * sequence and the channel-output thread while the disk driver runs about 1 %
 * slow, then 1 % fast; goal: p99 of |frames sent - frames expected from the
 * played audio| within 2, and no frame skipped while the card is slow. Each
 * frame is taken as it goes out, against the audio played at that moment
 * (the reported position between its steps, see kHalfDeviceBuffer); the
 * first second, while the servo's first checks settle the start, is left
 * out of the goal and reported apart.
 *
 *   bench_media_sdl [--cpu-seconds N] [--cpu-runs R] [--drift-seconds M] [--no-cpu]
 *                   [--no-drift]
 *
 * Exit status 1 when a goal is missed.
 */

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include "Sequence.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputSetup.h"
#include "channeloutput/channeloutputthread.h"
#include "log.h"
#include "mediaoutput/SDLOut.h"
#include "mediaoutput/mediaoutput.h"
#include "mseq/MSEQFile.h"
#include "settings.h"

namespace {

double processCPU() {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double threadCPU() {
    struct rusage ru;
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads whose name starts with `prefix`
// (the scheduler's nanosecond run time; clock ticks when that is missing).
double threadsCPU(const std::string& prefix) {
    double total = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) {
        return 0;
    }
    const double tick = (double)sysconf(_SC_CLK_TCK);
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string c;
        std::getline(comm, c);
        if (c.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        std::ifstream sched(base + "/schedstat");
        unsigned long long ns = 0;
        if (sched >> ns) {
            total += ns / 1e9;
            continue;
        }
        std::ifstream stat(base + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::vector<std::string> f;
        size_t pos = close + 2;
        while (pos < line.size()) {
            size_t sp = line.find(' ', pos);
            f.push_back(line.substr(pos, sp - pos));
            if (sp == std::string::npos) {
                break;
            }
            pos = sp + 1;
        }
        if (f.size() > 12) {
            total += (atof(f[11].c_str()) + atof(f[12].c_str())) / tick;
        }
    }
    closedir(d);
    return total;
}

// Decodes and resamples the whole file as the output does with the default
// settings: the same decoder options, s16 stereo 44.1 kHz, default resampler.
bool bareDecode(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) != 0 ||
        avformat_find_stream_info(fmt, nullptr) < 0) {
        return false;
    }
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[idx]->codecpar->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, fmt->streams[idx]->codecpar);
    ctx->thread_count = (int)std::thread::hardware_concurrency() + 1;
    avcodec_open2(ctx, codec, nullptr);
    AVChannelLayout in, out;
    av_channel_layout_default(&in, ctx->ch_layout.nb_channels);
    av_channel_layout_from_mask(&out, AV_CH_LAYOUT_STEREO);
    SwrContext* swr = nullptr;
    swr_alloc_set_opts2(&swr, &out, AV_SAMPLE_FMT_S16, 44100, &in, ctx->sample_fmt,
                        ctx->sample_rate, 0, nullptr);
    swr_init(swr);
    std::vector<uint8_t> buf(1 << 16);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    volatile uint8_t sink = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx && avcodec_send_packet(ctx, pkt) == 0) {
            while (avcodec_receive_frame(ctx, frame) == 0) {
                uint8_t* o = buf.data();
                int n = swr_convert(swr, &o, (int)buf.size() / 4, (const uint8_t**)frame->extended_data,
                                    frame->nb_samples);
                if (n > 0) {
                    sink = sink + buf[(size_t)n];
                }
            }
        }
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    swr_free(&swr);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return true;
}

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An output that notes when each frame goes out and which it is (on the
// channel-output thread; read once the run is over).
class NullOutput : public ChannelOutput {
public:
    struct Send {
        double at;
        int frame;
    };
    explicit NullOutput(uint32_t count) : ChannelOutput(0, count) {}
    // Each frame of the bench's sequence carries its own number in its
    // first four channels: what went out, whatever the frame counter says.
    int SendData(unsigned char* data) override {
        const size_t i = used.load();
        if (recording.load() && i < sends.size()) {
            uint32_t frame;
            memcpy(&frame, data, sizeof(frame));
            sends[i] = Send{secondsNow(), (int)frame};
            used.store(i + 1);
        }
        return 1;
    }
    void GetRequiredChannelRanges(const std::function<void(int, int)>& add) override {
        add(0, (int)channelCount - 1);
    }
    // Call only while not recording.
    void startRecording(size_t capacity) {
        sends.assign(capacity, Send{0, 0});
        used = 0;
        recording = true;
    }
    std::vector<Send> stopRecording() {
        recording = false;
        // The output thread's current send, if any, ends before the next frame.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::vector<Send>(sends.begin(), sends.begin() + (long)used.load());
    }

private:
    std::vector<Send> sends;
    std::atomic<size_t> used{0};
    std::atomic<bool> recording{false};
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[(size_t)std::min<double>(v.size() - 1, std::ceil(p * v.size()) - 1)];
}

struct DriftResult {
    double p99 = 0;       // frames sent against the audio the device played then
    double p99All = 0;    // the same from the first frame on
    double p99Polled = 0; // frame counter against the reported position, polled
    int skips = 0;
    int repeats = 0;
    bool ok = false;
};

// The position the output reports steps each time the device takes a
// buffer (2048 sample frames), and sits half a buffer (s16 stereo: 2048 x 2
// bytes) past the start of the buffer the device took: the audio played at
// time t is that position less half a buffer plus the time since the step.
constexpr double kHalfDeviceBuffer = 1024.0 / 44100.0;
constexpr double kSettleSeconds = 1.0; // the servo's first checks

DriftResult drift(const char* delayMS, int seconds, NullOutput* output) {
    DriftResult r;
    setenv("SDL_DISKAUDIODELAY", delayMS, 1);
    if (!sequence->OpenSequenceFile("bench.mseq", 0, -1)) {
        return r;
    }
    MediaOutputStatus status;
    SDLOutput out("song.mp3", &status, "--Disabled--");
    ResetChannelOutputFrameNumber();
    output->startRecording((size_t)seconds * 100 + 1000);
    sequence->StartSequence();
    if (!out.Start(0)) {
        output->stopRecording();
        return r;
    }
    struct Step {
        double at; // between the last poll that saw the old value and the first with the new
        double position;
    };
    std::vector<Step> steps;
    std::vector<double> polled;
    double lastPoll = secondsNow();
    float lastPosition = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds * 2 + 10);
    // The song may be longer than the sequence: the run ends with the sequence.
    while (out.Process() && status.mediaSeconds < seconds - 0.5f &&
           std::chrono::steady_clock::now() < until) {
        const double now = secondsNow();
        if (status.mediaSeconds != lastPosition) {
            steps.push_back(Step{(lastPoll + now) / 2, status.mediaSeconds});
            lastPosition = status.mediaSeconds;
        }
        lastPoll = now;
        if (status.mediaSeconds > kSettleSeconds) {
            polled.push_back(std::fabs(channelOutputFrame - RefreshRate.load() * status.mediaSeconds));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<NullOutput::Send> sends = output->stopRecording();
    out.Close();
    sequence->CloseSequenceFile();

    std::vector<double> diffs, all;
    const double rate = RefreshRate.load();
    size_t k = 0;
    for (size_t i = 0; i < sends.size(); ++i) {
        const NullOutput::Send& s = sends[i];
        if (i > 0) {
            const int step = s.frame - sends[i - 1].frame;
            if (step > 1) {
                r.skips++;
            } else if (step == 0) {
                r.repeats++;
            }
            if (step != 1 && getenv("BENCH_TRACE")) {
                fprintf(stderr, "frame %d after %d (send %zu)\n", s.frame, sends[i - 1].frame, i);
            }
        }
        while (k + 1 < steps.size() && steps[k + 1].at <= s.at) {
            ++k;
        }
        if (steps.empty() || steps[k].at > s.at || steps[k].position <= 0) {
            continue; // the audio has not started
        }
        if (k + 1 == steps.size() && s.at - steps[k].at > 2 * kHalfDeviceBuffer + 0.01) {
            continue; // past the last step seen
        }
        const double played = steps[k].position - kHalfDeviceBuffer +
                              std::min(s.at - steps[k].at, 2 * kHalfDeviceBuffer);
        const double d = std::fabs(s.frame - rate * played);
        all.push_back(d);
        if (played > kSettleSeconds) {
            diffs.push_back(d);
        }
        if (getenv("BENCH_TRACE") && i % 40 == 0) {
            fprintf(stderr, "sent %d at audio %.3f: diff %+.2f\n", s.frame, played,
                    s.frame - rate * played);
        }
    }
    r.p99 = percentile(diffs, 0.99);
    r.p99All = percentile(all, 0.99);
    r.p99Polled = percentile(polled, 0.99);
    r.ok = !diffs.empty();
    return r;
}

} // namespace

int main(int argc, char** argv) {
    int cpuSeconds = 240;
    int driftSeconds = 60;
    int cpuRuns = 9;
    bool doDrift = true;
    bool doCPU = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--cpu-seconds" && i + 1 < argc) {
            cpuSeconds = atoi(argv[++i]);
        } else if (a == "--drift-seconds" && i + 1 < argc) {
            driftSeconds = atoi(argv[++i]);
        } else if (a == "--cpu-runs" && i + 1 < argc) {
            cpuRuns = atoi(argv[++i]);
        } else if (a == "--no-cpu") {
            doCPU = false;
        } else if (a == "--no-drift") {
            doDrift = false;
        } else {
            fprintf(stderr, "usage: %s [--cpu-seconds N] [--cpu-runs R] [--drift-seconds M] [--no-cpu] [--no-drift]\n",
                    argv[0]);
            return 2;
        }
    }
    if (cpuSeconds < 1 || cpuSeconds > 3600 || driftSeconds < 5 || driftSeconds > 3600 ||
        cpuRuns < 1 || cpuRuns > 99) {
        fprintf(stderr, "seconds out of range\n");
        return 2;
    }
    char tmpl[] = "/tmp/rixmediabenchXXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 2;
    }
    const std::string dir = tmpl;
    setenv("MEDIADIR", dir.c_str(), 1);
    for (const char* d : {"/music", "/sequences"}) {
        mkdir((dir + d).c_str(), 0775);
    }
    SetLogFile("", true);
    RixLogger::INSTANCE.SetAllLevel(LOG_LEVEL_WARN);
    LoadSettings(argv[0]);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setVolume(100);

    const std::string song = dir + "/music/song.mp3";
    const std::string make = "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                             "'sine=frequency=440:sample_rate=44100:duration=" +
                             std::to_string(std::max(cpuSeconds, driftSeconds)) +
                             "' -ac 2 -b:a 192k '" + song + "'";
    if (system(make.c_str()) != 0) {
        fprintf(stderr, "could not make the song with ffmpeg\n");
        return 2;
    }
    int failed = 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // CPU. SDL's disk driver stands for the sound card: its thread (which,
    // without a delay, writes silence to the file whenever the queue is
    // empty) is left out; everything else the process does while the output
    // plays is counted. The bare loop runs on this thread. The two alternate
    // `cpuRuns` times and the medians are compared, so that load from
    // elsewhere on the machine falls on both alike.
    setenv("SDL_DISKAUDIODELAY", "0", 1);
    std::vector<double> bares, outs, decodes, ratios;
    for (int run = 0; doCPU && run < cpuRuns; ++run) {
        const double b0 = threadCPU();
        if (!bareDecode(song)) {
            fprintf(stderr, "bare decode failed\n");
            return 2;
        }
        const double bare = threadCPU() - b0;

        const double c0 = processCPU();
        const double decode0 = threadsCPU("SDLDecode");
        const double device0 = threadsCPU("SDLAudio");
        MediaOutputStatus status;
        SDLOutput out("song.mp3", &status, "--Disabled--");
        if (!out.Start(0)) {
            fprintf(stderr, "the SDL output did not start\n");
            return 2;
        }
        while (out.Process()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double decode = threadsCPU("SDLDecode") - decode0;
        const double device = threadsCPU("SDLAudio") - device0;
        const double ours = processCPU() - c0 - device;
        out.Close();
        printf("cpu run %d: bare %.3f s, SDL output %.3f s (decode thread %.3f s), disk driver "
               "%.3f s left out\n",
               run + 1, bare, ours, decode, device);
        bares.push_back(bare);
        outs.push_back(ours);
        decodes.push_back(decode);
        ratios.push_back(ours / std::max(bare, 1e-6));
    }
    if (doCPU) {
        const double ratio = median(ratios);
        // The spread tells how much the machine's other load moved the runs.
        printf("cpu: median bare %.3f s, SDL output %.3f s (decode thread %.3f s); "
               "median SDL output / bare = %.2f (goal <= 1.30; runs %.2f to %.2f)\n",
               median(bares), median(outs), median(decodes), ratio,
               *std::min_element(ratios.begin(), ratios.end()),
               *std::max_element(ratios.begin(), ratios.end()));
        if (ratio > 1.3) {
            failed = 1;
        }
    }

    if (doDrift) {
        const int stepMS = 25;
        const int frames = driftSeconds * 1000 / stepMS + 40;
        MSEQFile* f = MSEQFile::createMSEQFile(dir + "/sequences/bench.mseq", 2,
                                               MSEQFile::CompressionType::none, 0);
        if (!f) {
            return 2;
        }
        f->seqNumPeriods = (uint32_t)frames;
        f->seqChannelCount = 16;
        f->seqStepTime = stepMS;
        f->writeHeader();
        std::vector<uint8_t> data(16, 1);
        for (int fr = 0; fr < frames; ++fr) {
            const uint32_t number = (uint32_t)fr;
            memcpy(data.data(), &number, sizeof(number));
            f->addFrame((uint32_t)fr, data.data());
        }
        f->finalize();
        delete f;
        InitializeChannelOutputs();
        RixChannelOutputInstance inst;
        inst.startChannel = 0;
        inst.channelCount = 16;
        auto* null = new NullOutput(16);
        inst.output = null;
        channelOutputs.push_back(inst);
        inst.output->GetRequiredChannelRanges([](int a, int b) { addRange((uint32_t)a, (uint32_t)b); });
        sortRanges(GetOutputRanges(true), true);
        sortRanges(GetOutputRanges(false), false);
        if (!sequence) {
            sequence = new Sequence();
        }
        // 2048 samples take 46.4 ms at 44.1 kHz: 47 ms is 1.2 % slow, 46 ms 0.9 % fast.
        struct Case {
            const char* name;
            const char* delay;
            bool noSkip;
        };
        for (const Case& c : {Case{"slow", "47", true}, Case{"fast", "46", false}}) {
            DriftResult r = drift(c.delay, driftSeconds, null);
            printf("drift %s: p99 |sent - expected| = %.2f frames after %.0f s (goal <= 2; %.2f "
                   "from the start; %.2f polled against the reported position), skips %d, "
                   "repeats %d\n",
                   c.name, r.p99, kSettleSeconds, r.p99All, r.p99Polled, r.skips, r.repeats);
            if (!r.ok || r.p99 > 2.0 || (c.noSkip && r.skips > 0)) {
                failed = 1;
            }
        }
        StopChannelOutputThread();
        CloseChannelOutputs();
    }
    CleanupMediaOutput();
    system(("rm -rf '" + dir + "'").c_str());
    return failed;
}

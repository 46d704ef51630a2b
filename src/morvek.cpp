/*
 * Answers the configuration protocol of the Morvek boards and drives the boards over SPI.
 * ProcessMorvekPacket checks a datagram's first bytes and length, then calls a handler that
 * replies to the sender, or MorvekPassThroughData, which sends no reply. DetectMorvekHardware
 * opens the shared morvekSpi handle, and the steps that use it test it for null first.
 * Configurations travel by file: MorvekSetData stores the block, and MorvekConfigureHardware reads
 * it back and sends it to the board. Configuration and pass-through transfers hold the channel
 * output off through OutputPause.
 */
#include "morvek.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Player.h"
#include "Sequence.h"
#include "channeloutput/channeloutputthread.h"
#include "common.h"
#include "log.h"
#include "settings.h"

namespace {

constexpr int kSpiChannel = 0;
constexpr int kProbeSpeed = 8000000;
constexpr int kFastSpeed = 16000000;
constexpr int kHardwareInfoSize = 8;
// Waits around every SPI operation: the board and the outputs settle.
constexpr auto kSettle = std::chrono::milliseconds(100);
constexpr auto kBetweenConfigFrames = std::chrono::milliseconds(10);

constexpr uint8_t kCommandMagic = 0x55;
constexpr uint8_t kPassThroughMagic = 0xCC;
// Has the value of kPassThroughMagic, but the position tells them apart: bytes 0-4 mark a
// pass-through, byte 5 names a board.
constexpr uint8_t kBoardDefault = 0xCC;
constexpr uint8_t kBoardController = 0xCD;
enum Command : uint8_t { kQuery = 0, kSetData = 1, kGetData = 2, kConfigurePi = 3 };
constexpr int kHeaderBytes = 7; // magic, board identifier, command
// 52 bytes of header and player information, then the 8 bytes of kHardwareInfoSize from the board.
constexpr int kQueryAnswerSize = 60;
// Bytes 0-51 are filled as in a query answer; the last one stays 0.
constexpr int kConfigureAnswerSize = 53;
constexpr int kSetDataAnswerSize = 8;
constexpr uint8_t kStatusDone = 0;
constexpr uint8_t kStatusConfigFailed = 254;
constexpr uint8_t kStatusPlaying = 255;
constexpr int kHostNameMax = 31;
// Five 0xCC bytes and one 0x55 stand before the pixel data in a pass-through frame.
constexpr int kPassThroughHead = 6;
constexpr int kPassThroughClear = 4096;
constexpr int kMaxPathName = 1023;

constexpr const char* kDefaultFile = "MorvekDefault.cfg";
constexpr const char* kControllerFile = "MorvekController.cfg";

struct BoardKind {
    int kind;
    const char* model;
    int speed;
    const char* file; // null: never configured
};
// Looked up by the first byte of the probe answer. The file name must match what fileFor gives if
// a tool is to change the configuration used at detection.
const BoardKind kKinds[] = {
    {1, "Morvek Pixel Controller", kFastSpeed, kControllerFile},
    {2, "Morvek Zeb v1", kProbeSpeed, "MorvekZeb1.cfg"},
    {3, "Morvek Zeb v2", kProbeSpeed, "MorvekZeb2.cfg"},
    {129, "SPI Pixel Board", kFastSpeed, nullptr},
};
// A board that answers with an unlisted kind still gets configured, at the probe speed and from
// the default file.
const BoardKind kUnknownKind = {-1, "UNKNOWN", kProbeSpeed, kDefaultFile};

// Null means that there is no usable board; the failure paths of DetectMorvekHardware reset it to
// keep that true.
std::unique_ptr<SPIUtils> morvekSpi;
MorvekSPIFactory spiFactory;

std::unique_ptr<SPIUtils> openSpi(int speed) {
    if (spiFactory) {
        return spiFactory(kSpiChannel, speed);
    }
    return std::unique_ptr<SPIUtils>(new SPIUtils(kSpiChannel, speed));
}

const BoardKind& kindOf(int kind) {
    for (const auto& k : kKinds) {
        if (k.kind == kind) {
            return k;
        }
    }
    return kUnknownKind;
}

const char* fileFor(uint8_t board) {
    return board == kBoardController ? kControllerFile : kDefaultFile;
}

// The level is tested first, so no hex text is built when debug logging is off.
void dump(const char* title, const void* data, int length) {
    if (WillLog(LOG_LEVEL_DEBUG, VB_SETTING)) {
        HexDump(title, data, length, VB_SETTING);
    }
}

void answer(int sock, const sockaddr_in* to, const void* data, int length) {
    if (sendto(sock, data, (size_t)length, MSG_NOSIGNAL, (const sockaddr*)to, sizeof(*to)) < 0) {
        LogDebug(VB_SETTING, "ERROR: sentto failed\n");
    }
}

std::string configPath(const char* name) {
    std::string path = getRixMediaDir("/config") + "/" + name;
    if (path.size() > kMaxPathName) {
        path.resize(kMaxPathName);
    }
    return path;
}

// Stops the channel output for an SPI step and puts it back as it was.
class OutputPause {
public:
    // The initializer runs before the body, so the state is read before the output is disabled.
    OutputPause() : wasEnabled(ChannelOutputThreadIsEnabled() != 0) { DisableChannelOutput(); }
    // Being a destructor, this also restores the output on early returns. An output that was
    // already off stays off.
    ~OutputPause() {
        if (wasEnabled) {
            EnableChannelOutput();
        }
    }

private:
    bool wasEnabled;
};

// Builds a 60-byte answer: 0-6 echo the request, 7-51 describe the player, 52-59 come from the
// board. Without a board the last part stays zero and the answer is still sent.
void MorvekQueryHardware(int sock, const sockaddr_in* from, in_addr local,
                         const unsigned char* data) {
    LogDebug(VB_SETTING, "MorvekQueryHardware(%p)\n", (const void*)data);
    unsigned char result[kQueryAnswerSize];
    memset(result, 0, sizeof(result));
    std::vector<unsigned char> frame(kMorvekFrameSize, 0);
    // The probe overwrites its whole buffer, so it needs a full frame although only the first 8
    // bytes are used.
    if (!morvekSpi || MorvekDetectHardware(morvekSpi.get(), frame.data()) != kMorvekFrameSize) {
        LogErrLimited(VB_SETTING, "Error retrieving hardware data via SPI\n");
    } else {
        memcpy(result + 52, frame.data(), kHardwareInfoSize);
        dump("Morvek Hardware Query Info Response", result + 52, kHardwareInfoSize);
    }
    memcpy(result, data, kHeaderBytes);
    char localText[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &local, localText, sizeof(localText));
    PopulatePiConfig(localText, result);
    dump("Morvek Query Hardware result", result, kQueryAnswerSize);
    answer(sock, from, result, kQueryAnswerSize);
}

// Gives the same player information as a query but leaves the board out, so it needs no SPI
// transfer.
void MorvekConfigurePi(int sock, const sockaddr_in* from, in_addr local,
                       const unsigned char* data) {
    LogDebug(VB_SETTING, "MorvekConfigurePi(%p)\n", (const void*)data);
    unsigned char result[kConfigureAnswerSize];
    memset(result, 0, sizeof(result));
    memcpy(result, data, kHeaderBytes);
    char localText[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &local, localText, sizeof(localText));
    PopulatePiConfig(localText, result);
    dump("Morvek Configure Pi result", result, kConfigureAnswerSize);
    answer(sock, from, result, kConfigureAnswerSize);
}

void MorvekSetData(int sock, const sockaddr_in* from, const unsigned char* data) {
    LogDebug(VB_SETTING, "MorvekSetData(%p)\n", (const void*)data);
    const char* name = fileFor(data[5]);
    // The block is stored whole, header included, so MorvekGetData can later send the file back as
    // a complete answer.
    MorvekWriteConfig(name, (const char*)data, kMorvekConfigSize);
    unsigned char result[kSetDataAnswerSize];
    // Bytes 0-5 echo the request, byte 6 is the command and byte 7 the status: 0 done, 254 not
    // configured, 255 a sequence is playing.
    memcpy(result, data, 6);
    result[6] = kSetData;
    result[7] = kStatusDone;
    bool configure = true;
    if (sequence && sequence->IsSequenceRunning()) {
        // While a sequence runs, byte 7 decides: 1 stops playback and configures the board,
        // anything else leaves the board alone. The file has been written in both cases.
        if (data[7] != 1) {
            result[7] = kStatusPlaying;
            configure = false;
        } else {
            Player::INSTANCE.StopNow(0);
        }
    }
    // The name is read back from disk, so a block that was not stored in full fails here and the
    // sender gets 254.
    if (configure && MorvekConfigureHardware(name) != 0) {
        result[7] = kStatusConfigFailed;
    }
    dump("Morvek Set Data result", result, kSetDataAnswerSize);
    answer(sock, from, result, kSetDataAnswerSize);
}

void MorvekGetData(int sock, const sockaddr_in* from, const unsigned char* data) {
    LogDebug(VB_SETTING, "MorvekGetData(%p)\n", (const void*)data);
    char buffer[kMorvekMaxFile];
    const int n = MorvekReadConfig(fileFor(data[5]), buffer);
    // The sender gets no answer when the file cannot be opened.
    if (n < 0) {
        return; // logged by the read
    }
    // A file stored by MorvekSetData holds that command's number, 1, in this byte; the answer has
    // to carry 2. A file of 6 bytes or less has no such byte to change.
    if (n > 6) {
        buffer[6] = kGetData;
    }
    dump("Morvek Get Data result", buffer, std::min(n, 8));
    answer(sock, from, buffer, n);
}

} // namespace

void SetMorvekSPIFactory(MorvekSPIFactory factory) {
    spiFactory = std::move(factory);
}

SPIUtils* MorvekSPI() {
    return morvekSpi.get();
}

void CloseMorvekSPI() {
    morvekSpi.reset();
}

// The buffer is both sent and received into, so the board gets zeros and its answer replaces them.
// With a null handle the zeros remain and the result is -1.
int MorvekDetectHardware(SPIUtils* spi, unsigned char* buf) {
    memset(buf, 0, kMorvekFrameSize);
    return spi ? spi->xfer(buf, buf, kMorvekFrameSize) : -1;
}

int DetectMorvekHardware(int configure) {
    // An open handle is used again; a new one starts at the probe speed, since the kind of board
    // is not known yet.
    if (!morvekSpi) {
        morvekSpi = openSpi(kProbeSpeed);
        if (!morvekSpi || !morvekSpi->isOk()) {
            LogErr(VB_CHANNELOUT, "Unable to set SPI speed to detect hardware\n");
            morvekSpi.reset();
            return 0;
        }
    }
    std::vector<unsigned char> frame(kMorvekFrameSize, 0);
    const int n = MorvekDetectHardware(morvekSpi.get(), frame.data());
    LogDebug(VB_SETTING, "MorvekDetectHardware response size %d\n", n);
    dump("Morvek Detect Hardware Response", frame.data(), kHardwareInfoSize);
    // A first byte of 0 means that nothing answered, even if the transfer itself was complete.
    // Dropping the handle sends later steps down their no-SPI paths.
    if (n != kMorvekFrameSize || frame[0] == 0) {
        morvekSpi.reset();
        return 0;
    }
    const BoardKind& kind = kindOf(frame[0]);
    LogInfo(VB_SETTING, "Morvek Hardware Detected on SPI port %d\n", kSpiChannel);
    LogInfo(VB_SETTING, "    Model           : %s\n", kind.model);
    LogInfo(VB_SETTING, "    Firmware Version: %d.%d\n", frame[1], frame[2]);
    if (configure) {
        LogDebug(VB_SETTING, "Setting SPI speed to %d for %s hardware.\n", kind.speed, kind.model);
        // Released before the reopen: in the assignment alone, the new handle would be opened
        // while the old one still held the channel.
        morvekSpi.reset();
        morvekSpi = openSpi(kind.speed);
        if (!morvekSpi || !morvekSpi->isOk()) {
            LogErr(VB_CHANNELOUT, "Unable to set SPI speed to %d for %s\n", kind.speed, kind.model);
            morvekSpi.reset();
            return 0;
        }
        // The SPI Pixel Board has no file, so it only changes speed. A configuration that fails
        // here is logged and the board still counts as detected.
        if (kind.file) {
            MorvekConfigureHardware(kind.file);
        }
    }
    return 1;
}

int MorvekConfigureHardware(const char* name) {
    LogDebug(VB_SETTING, "MorvekConfigureHardware(%s)\n", name);
    std::vector<unsigned char> frame;
    try {
        frame.assign(kMorvekFrameSize, 0);
    } catch (const std::bad_alloc&) {
        LogErr(VB_SETTING, "Unable to allocate %d byte buffer for writing Morvek config: %s\n",
               kMorvekFrameSize, strerror(ENOMEM));
        return -1;
    }
    if (!morvekSpi) {
        LogDebug(VB_SETTING, "Unable to configure Morvek hardware, no SPI\n");
        return -1;
    }
    char config[kMorvekMaxFile];
    // The buffer holds twice the block size, so a file that is too long shows up as a wrong count
    // instead of being cut to fit. Only exactly 1024 bytes go to the board.
    if (MorvekReadConfig(name, config) != kMorvekConfigSize) {
        LogErr(VB_SETTING, "Invalid data in %s, unable to write Morvek config\n", name);
        return -1;
    }
    int result = 0;
    {
        // The inner block ends the pause after the last settling wait, before the return.
        OutputPause pause;
        std::this_thread::sleep_for(kSettle);
        dump("Morvek Hardware Config", config, kMorvekConfigSize);
        // The block is sent twice, and only the second transfer decides the result: a failure in
        // the first is logged and the second still runs.
        for (int pass = 0; pass < 2; ++pass) {
            // The transfer overwrites the frame with the board's response, so it is filled anew
            // for each pass, with zeros after the 1024 bytes.
            std::fill(frame.begin(), frame.end(), 0);
            memcpy(frame.data(), config, kMorvekConfigSize);
            const int n = morvekSpi->xfer(frame.data(), frame.data(), kMorvekFrameSize);
            if (n != kMorvekFrameSize) {
                if (pass == 0) {
                    LogErr(VB_SETTING, "Error: SPI->xfer returned %d, expecting %d\n", n,
                           kMorvekFrameSize);
                } else {
                    LogErr(VB_CHANNELOUT, "Error: SPI->xfer returned %d, expecting %d\n", n,
                           kMorvekFrameSize);
                    result = -1;
                }
            } else {
                dump("Morvek Hardware Config Response", frame.data(), kHardwareInfoSize);
            }
            if (pass == 0) {
                std::this_thread::sleep_for(kBetweenConfigFrames);
            }
        }
        std::this_thread::sleep_for(kSettle);
    }
    return result;
}

int MorvekReadConfig(const char* name, char* buf) {
    LogDebug(VB_SETTING, "MorvekReadConfig(%s, %p)\n", name, (void*)buf);
    const std::string path = configPath(name);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LogErr(VB_SETTING, "Error opening Morvek hardware config file %s\n", path.c_str());
        return -1;
    }
    int total = 0;
    // One read may deliver less than asked, so it repeats until the end of the file, an error or
    // 2048 bytes. An interrupted read is tried again; after an error the bytes read so far still
    // count.
    while (total < kMorvekMaxFile) {
        ssize_t n = read(fd, buf + total, (size_t)(kMorvekMaxFile - total));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += (int)n;
    }
    close(fd);
    return total;
}

int MorvekWriteConfig(const char* name, const char* data, int len) {
    LogDebug(VB_SETTING, "MorvekWriteConfig(%s, %p, %d)\n", name, (const void*)data, len);
    const std::string path = configPath(name);
    // O_TRUNC empties the old file at once, so a write that fails later leaves a shorter file,
    // which MorvekConfigureHardware refuses by its size.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogErr(VB_SETTING, "Error opening Morvek hardware config file %s\n", path.c_str());
        return -1;
    }
    // The cut matches the read limit, so what is written can be read back whole.
    if (len > kMorvekMaxFile) {
        LogWarn(VB_SETTING, "Tried to write out %d bytes when max is %d\n", len, kMorvekMaxFile);
        len = kMorvekMaxFile;
    }
    int total = 0;
    while (total < len) {
        ssize_t n = write(fd, data + total, (size_t)(len - total));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The count returned is then below len; -1 is kept for a file that could not be opened.
        if (n <= 0) {
            LogErr(VB_SETTING, "Error writing Morvek hardware config file %s: %s\n", path.c_str(),
                   strerror(errno));
            break;
        }
        total += (int)n;
    }
    close(fd);
    return total;
}

int MorvekPassThroughData(int offset, const unsigned char* data, int len) {
    LogDebug(VB_SETTING, "MorvekPassThroughData(%p)\n", (const void*)data);
    dump("Morvek Pass-through data", data, len);
    // Covers both the transfer and the sequence output below, up to the last wait.
    OutputPause pause;
    std::this_thread::sleep_for(kSettle);
    if (getSettingInt("ZebEnabled", 0)) {
        std::vector<unsigned char> frame;
        try {
            frame.assign(kMorvekFrameSize, 0);
        } catch (const std::bad_alloc&) {
            LogErr(VB_SETTING,
                   "Unable to allocate %d byte buffer for passing through Morvek data: %s\n",
                   kMorvekFrameSize, strerror(ENOMEM));
            return -1;
        }
        // With 1016 bytes of data the largest offset that fits is 32774 - 6 - 1016 = 31752. A
        // larger one skips the board, but the outputs below have their own limit.
        if (offset >= 0 && offset + kPassThroughHead + len <= kMorvekFrameSize) {
            LogDebug(VB_SETTING, "Offset = %d\n", offset);
            memset(frame.data(), kPassThroughMagic, 5);
            frame[5] = kCommandMagic;
            memcpy(frame.data() + kPassThroughHead + offset, data, (size_t)len);
            if (morvekSpi) {
                // The null receive buffer means that the board's response is not kept.
                const int n = morvekSpi->xfer(frame.data(), nullptr, kMorvekFrameSize);
                if (n != kMorvekFrameSize) {
                    LogErr(VB_SETTING, "Error: SPI->xfer returned %d, expecting %d\n", n,
                           kMorvekFrameSize);
                }
            }
        } else {
            LogErrLimited(VB_SETTING, "Offset %d is invalid: %s\n", offset, strerror(EINVAL));
        }
        std::this_thread::sleep_for(kSettle);
    }
    // Checked against the 4096 bytes that get cleared, not against len. Near the end of seqData
    // the step is skipped although the data alone might fit.
    if (sequence && offset >= 0 &&
        (size_t)offset + kPassThroughClear <= sizeof(sequence->seqData)) {
        {
            // Held while seqData changes, so no other holder of bufferLock sees the range cleared
            // but not yet filled.
            std::lock_guard<std::recursive_mutex> lock(sequence->bufferLock);
            memset(sequence->seqData + offset, 0, kPassThroughClear);
            memcpy(sequence->seqData + offset, data, (size_t)len);
        }
        sequence->SendSequenceData();
        sequence->SendBlankingData();
    }
    std::this_thread::sleep_for(kSettle);
    return len;
}

void PopulatePiConfig(const char* localAddress, unsigned char* result) {
    char host[kHostNameMax + 2] = {0};
    gethostname(host, kHostNameMax + 1);
    // gethostname need not end a cut name with a zero, so one is set here; strlen below relies on
    // it.
    host[kHostNameMax] = 0;
    // The name field is bytes 7-39. At most 31 characters are copied, so zeros follow the name in
    // the field.
    memset(result + 7, 0, 33);
    memcpy(result + 7, host, strlen(host));
    char ip[16] = {0}, netmask[16] = {0}, gateway[16] = {0};
    std::string name = FindInterfaceForIP(localAddress);
    GetInterfaceAddress(name.c_str(), ip, netmask, gateway);
    // Writes four bytes in network order, as inet_pton stores them. An empty or unreadable text
    // gives the fallback instead.
    auto put = [&](int at, const char* text, uint32_t fallback) {
        in_addr a;
        const uint32_t v = text[0] && inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : fallback;
        memcpy(result + at, &v, 4);
    };
    put(40, ip, 0);
    // An unknown gateway is reported as four 0xFF bytes, while an unknown address or netmask is
    // reported as zeros.
    put(44, gateway, 0xFFFFFFFFu);
    put(48, netmask, 0);
}

void ProcessMorvekPacket(int sock, const sockaddr_in* from, in_addr localAddr,
                         const unsigned char* data, int length) {
    LogDebug(VB_SETTING, "ProcessMorvekPacket(%p, %p)\n", (const void*)from, (const void*)data);
    // The tests below read bytes 0-6, so they need this check first; longer forms check their own
    // length.
    if (length < kHeaderBytes) {
        LogDebug(VB_SETTING, "Morvek datagram of %d bytes ignored: too short\n", length);
        return;
    }
    // Both forms need five equal bytes at the start. A pass-through also needs 0x55 in byte 5,
    // where a command has its board.
    const bool command = std::all_of(data, data + 5, [](unsigned char c) { return c == kCommandMagic; });
    const bool passThrough =
        std::all_of(data, data + 5, [](unsigned char c) { return c == kPassThroughMagic; }) &&
        data[5] == kCommandMagic;
    // A command for any other board identifier is dropped without an answer, as it cannot match
    // the pass-through form either.
    if (command && (data[5] == kBoardDefault || data[5] == kBoardController)) {
        switch (data[6]) {
        case kQuery:
            MorvekQueryHardware(sock, from, localAddr, data);
            break;
        case kSetData:
            // The whole block is the datagram's first 1024 bytes: a shorter
            // one would hand stale buffer bytes to the file and the board.
            if (length < kMorvekConfigSize) {
                LogWarnLimited(VB_SETTING, "Morvek set data of %d bytes dropped, %d needed\n", length,
                        kMorvekConfigSize);
                return;
            }
            MorvekSetData(sock, from, data);
            break;
        case kGetData:
            MorvekGetData(sock, from, data);
            break;
        case kConfigurePi:
            MorvekConfigurePi(sock, from, localAddr, data);
            break;
        default:
            break;
        }
    } else if (passThrough) {
        // 8 header bytes and 1016 bytes of data make 1024; the copies further on take the full
        // 1016 without looking at the length again.
        if (length < 8 + kMorvekPassThroughSize) {
            LogWarnLimited(VB_SETTING, "Morvek pass-through of %d bytes dropped, %d needed\n", length,
                    8 + kMorvekPassThroughSize);
            return;
        }
        // Low byte first: 0x10 then 0x04 gives 0x0410, or 1040. The result lies between 0 and
        // 65535, so it can pass the board's limit and is checked again by MorvekPassThroughData.
        const int offset = data[6] | data[7] << 8;
        MorvekPassThroughData(offset, data + 8, kMorvekPassThroughSize);
    }
}

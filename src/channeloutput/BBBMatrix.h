#pragma once
/*
 * Matrices of row-multiplexed RGB LED panels on a BeagleBone or
 * PocketBeagle. A PRU program built for the configuration clocks the bit
 * planes of each frame out of GPIO pins (a second PRU may copy for it);
 * this output encodes every frame into those bit planes and hands it over
 * through a control block at the start of the main PRU's data RAM and up
 * to eight frame buffers in the shared DDR area, which it rotates so the
 * PRU never reads the one being written.
 *
 * Init and Close run on the thread that sets up the outputs;
 * OverlayTestData, PrepData and SendData on the channel-output thread, in
 * that order. The PRU programs share only the control block and the frame
 * buffers with it, without locks: an address is written before the command
 * byte that publishes it, and a buffer is flushed before its address.
 */

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BBBPru.h"
#include "RixColorOrder.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/InterleaveHandler.h"
#include "channeloutput/LEDPanel.h"
#include "channeloutput/Matrix.h"

class PinCapabilities;

class BBBMatrix : public ChannelOutput {
public:
    BBBMatrix(unsigned int startChannel, unsigned int channelCount);
    ~BBBMatrix() override;

    std::string GetOutputType() const override { return "BBB Panels"; }
    int Init(Json::Value config) override;
    int Close() override;
    void PrepData(unsigned char* channelData) override;
    int SendData(unsigned char* channelData) override;
    void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;
    void OverlayTestData(unsigned char* channelData, int cycleNum, float percentOfCycle,
                         int testType) override;
    bool SupportsTesting() const override { return true; }
    void DumpConfig() override;

    // Appends the brightness and delay build flags (two per bit plane) and
    // fills the brightness, delay and bit-order tables; reads the dimming
    // file of the media directory.
    void calcBrightnessFlags(std::vector<std::string>& args);
    // Writes the PRU's timing statistics to the statistics file.
    void printStats();

    static constexpr int kMaxOutputs = 8;    // data-pin records and pin-header slots
    static constexpr int kMaxChain = 16;     // panels per chain the timing tables cover
    static constexpr int kMaxBuffers = 8;    // frame buffers in the DDR area
    static constexpr int kMinDepth = 6;
    static constexpr int kMaxDepth = 12;
    static constexpr int kStatRecords = 128;

    // Control block at the start of the main PRU's data RAM.
    static constexpr size_t kCtlAddress = 0;   // physical address of the frame to show
    static constexpr size_t kCtlCommand = 4;   // 1 a frame is ready, 0xFF stop
    static constexpr size_t kCtlPwm = 12;      // 16-bit output-enable on-times
    static constexpr size_t kCtlStats = 28;    // statistics records, three words each
    static constexpr size_t kCtlBytes = kCtlStats + kStatRecords * 12;
    static constexpr uint8_t kCmdFrame = 1;
    static constexpr uint8_t kCmdStop = 0xFF;

    // Colour depth → the bit numbers in the order their planes are sent.
    static const std::map<int, std::vector<int>> BIT_ORDERS;
    // The PRU's clock count per scan row for outputs (1-8) and chain length
    // (1-16); timing 1 and 2 select the other two tables. 0 outside them.
    static uint32_t TimingValue(int timing, int outputs, int chain);
    // 256 entries for channel values at the given depth; a gamma text that
    // is no number, or outside 0.01-50, means 2.2.
    static void BuildGammaTable(const std::string& gammaText, bool haveGamma, int depth,
                                uint16_t table[256]);

    // The per-output data pins of one panel half: masks in the panel's byte
    // order, then their GPIO banks.
    struct PinHalf {
        uint32_t mask[3];
        uint8_t bank[3];
        uint8_t spare;
    };
    struct OutputPins {
        PinHalf half[2];  // upper half of the panel, lower half
    };

protected:
    // The pin named in the pinout; tests install a provider of their own.
    virtual const PinCapabilities* GetPin(const std::string& name);

    // One panel as PrepData walks it: its native pixel map and the first
    // word of its chain position.
    struct PanelPlan {
        const int* map;
        uint32_t offset;
        int output;
    };

    bool fail(const std::string& logText, const std::string& warning);
    bool readConfig(Json::Value& config);
    bool findPinout(const Json::Value& config, std::string& name, std::string& path);
    bool writePinHeader(const Json::Value& pinout);
    bool configureControlPin(const Json::Value& controls, const std::string& name,
                             std::string& text, bool& pwm);
    bool configurePanelPins(const Json::Value& pins, int output, int bankLowest[4],
                            std::string& text);
    bool configurePanelPin(const Json::Value& pins, const std::string& colour, int output,
                           int row, int slot, int bankLowest[4], std::string& text);
    std::vector<std::string> buildArguments();
    bool startPRUs();
    bool setOutputEnableTimes();
    void layoutBuffers();
    bool buildPositions();
    void stopPRUs();
    void releasePins();
    uint8_t* control() const { return pru ? pru->data_ram : nullptr; }

    std::unique_ptr<BBBPru> pru;
    std::unique_ptr<BBBPru> pruCopy;

    std::unique_ptr<Matrix> matrix;
    std::unique_ptr<PanelMatrix> panelMatrix;

    bool singlePRU = false;
    uint32_t dataOffset = 0;
    int pruNumber = 0;

    int panelWidth = 32;
    int panelHeight = 16;
    int panelAddressing = 0;
    int outputs = 0;
    int longestChain = 0;
    int invertedData = 0;
    int brightness = 10;
    int colorDepth = 8;
    int interleave = 0;
    bool stats = false;
    int panelScan = 8;
    RixColorOrder colorOrder = kColorOrderRGB;
    std::string colorOrderText = "RGB";

    std::vector<uint32_t> workBuffer;  // the frame as the PRU reads it
    uint32_t frameLength = 0;          // bytes

    int panels = 0;
    int rows = 0;
    int width = 0;
    int height = 0;
    int rowSize = 0;

    bool outputByRow = false;
    bool outputBlankRow = false;
    std::vector<int> bitOrder;
    int timing = 0;
    std::unique_ptr<InterleaveHandler> interleaveHandler;

    uint32_t brightnessValues[12] = {};
    uint32_t delayValues[12] = {};
    uint16_t gammaCurve[256] = {};

    OutputPins pinRecords[kMaxOutputs] = {};
    std::vector<std::string> configuredPins;

    uint8_t* frames[kMaxBuffers] = {};
    int currentFrame = 0;
    int frameCount = 0;

    // Built in Init so that PrepData only reads tables: for every native
    // pixel of a panel's upper half (y * width + x), the word of its first
    // plane within the panel, or -1 when it would fall outside the frame.
    std::vector<int32_t> positions;
    std::vector<PanelPlan> plan;
    std::vector<int> sentBits;  // bit of the gamma value sent in plane k
    // For a channel byte: its gamma value's bit of plane k as bit 0 of byte
    // k % 8 of word k / 8, so the six values of a clock combine with shifts
    // into one 6-bit index per plane.
    uint64_t planeBits[256][2] = {};
    // Per output and 6-bit index (r1 g1 b1 r2 g2 b2 from bit 0): the words
    // of the four banks, and the banks its pins use.
    struct OutputWords {
        uint32_t word[64][4];
        uint8_t banks[4];
        int bankCount;
    };
    std::vector<OutputWords> outputWords;
    void buildEncodingTables();
    uint32_t planeStep = 0;     // words from one plane of a pixel to the next
    bool pwmOutputEnable = false;
    bool running = false;       // PRUs started and buffers laid out
    std::string statsText;      // reused by printStats
    std::string statsPath;
};

#pragma once
// Up to 16 PWM ports of a PCA9685 LED/servo controller on I2C, each with its
// own range (min, center, max in PWM counts), data type and behaviour for
// the value 0. Only ports whose count changed are written, on the
// channel-output thread; a failing bus is backed off (I2CFailureBackoff) and
// on recovery the chip is set up again and every port rewritten.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ChannelOutput.h"
#include "I2CUtils.h"

class PCA9685Output : public ChannelOutput {
public:
    static constexpr int kPortCount = 16;

    PCA9685Output(unsigned int startChannel, unsigned int channelCount);
    virtual ~PCA9685Output();

    virtual int Init(Json::Value config) override;
    virtual int Close() override;
    virtual int SendData(unsigned char* channelData) override;
    virtual void DumpConfig() override;
    virtual void GetRequiredChannelRanges(const std::function<void(int, int)>& addRange) override;

    // The bus number of "i2c-N", "isc-N" or "/dev/i2c-N" (N 0 to 255), or -1.
    static int BusOfDevice(const std::string& device);
    // The PRE_SCALE value for `frequency` Hz, or -1 when the chip cannot run
    // that slowly (or the frequency is not positive).
    static int PrescaleFor(int frequency);

    struct Port {
        int min = 1000;
        int max = 2000;
        int center = 1500;
        int dataType = 0;
        int zeroBehavior = 0;
        int lastValue = -1; // the count last written, -1 = none yet
    };
    const Port& port(int p) const { return ports[p]; }

protected:
    // Monotonic milliseconds; tests step it.
    std::function<int64_t()> nowMS;

private:
    bool SetupChip();

    std::unique_ptr<I2CUtils> i2c; // owned; null until Init opens the bus
    std::string device;
    int deviceID = 0;
    int frequency = 0;
    Port ports[kPortCount];
    I2CFailureBackoff backoff{"PCA9685"};
};

#pragma once
/*
 * Serial ports of the serial and relay outputs: opening a configured device
 * name safely, raw configuration at any speed, and writes that never wait
 * longer than their caller allows.
 *
 * All functions may be called from any thread; none keeps state.
 */

#include <cstddef>
#include <cstdint>
#include <string>

// Turns a configured "device" name (below /dev, e.g. "ttyUSB0",
// "serial/by-id/...", "pts/3") into the path of the character device it
// resolves to. False with an error line when the name is unsafe (absolute,
// "..") or does not resolve to a character device under /dev.
bool SerialDevicePath(const std::string& name, std::string& path);

// Opens `device` without making it the controlling terminal, checks that it
// is a character device and configures it raw: no echo, line editing,
// signals, output translation or XON/XOFF; `mode` gives data bits (5-8),
// parity (N, E, O) and stop bits (1, 2), e.g. "8N1". Speeds of the kernel's
// table are set as such, others as a custom rate; a speed the driver refuses
// fails. With `nonBlocking` the descriptor stays non-blocking, as every
// output needs it. The descriptor, or -1 with errno set and an error line.
int SerialOpen(const char* device, int baud, const char* mode, bool nonBlocking);
int SerialClose(int fd);

// Results of SerialWriteBounded besides the count of bytes written.
enum class SerialWrite {
    Done,     // everything written
    TimedOut, // no room within the time allowed; the rest was dropped
    Woken,    // `wakeFd` became readable (the output is closing)
    Gone,     // the device vanished (EIO, ENXIO, ENODEV)
    Failed,   // any other error; `err` holds errno
};

// Writes `len` bytes to a non-blocking descriptor, waiting for room at most
// `timeoutMS` in all (0: no wait). A readable `wakeFd` (-1: none) ends the
// wait at once. `written` gets the bytes that went out.
SerialWrite SerialWriteBounded(int fd, const uint8_t* data, size_t len, int timeoutMS, int wakeFd,
                               size_t& written, int& err);

// True for the errors of a device that is no longer there.
bool SerialDeviceGone(int err);

// The port operations of the serial outputs, so that tests can stand in
// for a device that stalls, vanishes or comes back. System() is the real
// one over the functions above; it keeps no state and serves any thread.
class SerialPortIO {
public:
    virtual ~SerialPortIO() = default;
    // SerialOpen(path, baud, "8N1", true): a descriptor, or -1 with errno.
    virtual int Open(const std::string& path, int baud);
    virtual SerialWrite Write(int fd, const uint8_t* data, size_t len, int timeoutMS, int wakeFd,
                              size_t& written, int& err);
    // One byte if one comes within `timeoutMS`: 1, else 0 (or -1 on error).
    virtual int ReadByte(int fd, uint8_t& byte, int timeoutMS);
    virtual void Close(int fd);

    static SerialPortIO& System();
};

// The longest a frame of `bytes` may wait for room at `baud`: twice its time
// on the wire (10 bits a byte), at least 100 ms.
int SerialWriteBudgetMS(size_t bytes, int baud);

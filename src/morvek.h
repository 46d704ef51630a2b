#pragma once
/*
 * The Morvek brand's boards on the SPI bus: the probe and configuration run
 * by the daemon's "-H" and "-C" options, and the configuration protocol
 * whose datagrams (first byte 0x55 or 0xCC) share the MultiSync port: a
 * tool queries the player, stores and reads back a board's 1024-byte
 * configuration block (a file in the media directory's "config" folder),
 * and passes pixel data through to the board and the channel outputs.
 *
 * Every SPI transfer goes through SPIUtils; the handle exists only after
 * DetectMorvekHardware found a board (in the running daemon it does not,
 * and the SPI steps take their no-SPI paths). Everything runs on the main
 * loop (the MultiSync receiver), or before any thread starts.
 */

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "SPIUtils.h"

constexpr int kMorvekFrameSize = 32768 + 6; // every SPI transfer moves this many bytes
constexpr int kMorvekConfigSize = 1024;
constexpr int kMorvekPassThroughSize = 1016;
constexpr int kMorvekMaxFile = 2048;

// Probes the bus (and with `configure` configures the board); 1 when a
// board answered, else 0.
int DetectMorvekHardware(int configure);

// One datagram of `length` bytes from `from`, arrived on `localAddr`;
// answers go out on `sock` to `from`.
void ProcessMorvekPacket(int sock, const sockaddr_in* from, in_addr localAddr,
                         const unsigned char* data, int length);

// Zeroes the kMorvekFrameSize-byte `buf`, transfers it in place; the count.
int MorvekDetectHardware(SPIUtils* spi, unsigned char* buf);
// 0 when the file `name` was written to the board, else -1.
int MorvekConfigureHardware(const char* name);
// Up to kMorvekMaxFile bytes of config/<name>; the count, -1 when unreadable.
int MorvekReadConfig(const char* name, char* buf);
// Replaces config/<name> with `len` bytes (at most kMorvekMaxFile); the
// count written, -1 when it cannot be opened.
int MorvekWriteConfig(const char* name, const char* data, int len);
// `len` bytes at channel `offset` to the board (with "ZebEnabled") and the
// outputs; `len`, or -1.
int MorvekPassThroughData(int offset, const unsigned char* data, int len);
// Fills bytes 7-51 of a player information answer from the interface that
// holds `localAddress`.
void PopulatePiConfig(const char* localAddress, unsigned char* answer);

// Test seams: how a handle is opened (null restores spidev), the handle
// the probe left, and closing it.
using MorvekSPIFactory = std::function<std::unique_ptr<SPIUtils>(int channel, int speedHz)>;
void SetMorvekSPIFactory(MorvekSPIFactory factory);
SPIUtils* MorvekSPI();
void CloseMorvekSPI();

#pragma once
/*
 * Sub-matrices of a matrix output: rectangles of RGB pixels taken from other
 * channels of the output's own block and pasted, clipped, over the canvas
 * before it is shown. Disabled entries are kept but not pasted.
 *
 * Threads: built in Init; OverlaySubMatrices runs on the output's send
 * thread only. No allocation per frame.
 */

#include <vector>

#include <json/json.h>

class Matrix {
public:
    // startChannel: the canvas's first channel (0-based); the canvas is
    // width x height RGB pixels, row by row.
    Matrix(int startChannel, int width, int height);

    // startChannel is 0-based. False (logged) for a negative or empty
    // rectangle or a source outside the canvas's channels.
    bool AddSubMatrix(bool enabled, int startChannel, int width, int height, int xOffset,
                      int yOffset);
    // "subMatrices" entries: "enabled", "startChannel" (1-based), "width",
    // "height", "xOffset", "yOffset". Refused entries are skipped.
    void AddSubMatrices(const Json::Value& subMatrices);

    // block: the canvas's channel block (width * height * 3 bytes).
    void OverlaySubMatrices(unsigned char* block);

    size_t SubMatrixCount() const { return subs.size(); }

private:
    struct SubMatrix {
        bool enabled;
        int source;  // byte offset in the block
        int width;
        int height;
        int xOffset;
        int yOffset;
    };
    int startChannel;
    int width;
    int height;
    std::vector<SubMatrix> subs;
    // Source rows are gathered first: a source may overlap its destination.
    std::vector<unsigned char> scratch;
};

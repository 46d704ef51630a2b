#pragma once
/*
 * Where the pixels of a panel row land in the shift registers of a panel
 * with fewer scan rows than half its height: such panels take several
 * display rows in one long register, in an order that differs between
 * panel makes. mapRow turns a panel row (0 ≤ row < height / 2) into its
 * scan row, mapCol a column of that row into the register position.
 *
 * Pure functions of the panel's geometry; BBBMatrix uses them in Init only,
 * to build its position table.
 */

#include <memory>
#include <string>

class InterleaveHandler {
public:
    virtual ~InterleaveHandler() = default;
    virtual void mapRow(int& row) = 0;
    virtual void mapCol(int row, int& col) = 0;
};

class NoInterleaveHandler : public InterleaveHandler {
public:
    void mapRow(int&) override {}
    void mapCol(int, int&) override {}
};

// The geometry every other handler holds: interleave I, panel width and
// height H, scan S.
class GeometryInterleaveHandler : public InterleaveHandler {
public:
    GeometryInterleaveHandler(int interleave, int panelWidth, int panelHeight, int panelScan)
        : interleave(interleave), panelWidth(panelWidth), panelHeight(panelHeight),
          panelScan(panelScan) {}
    void mapRow(int& row) override { row %= panelScan; }

protected:
    int interleave;
    int panelWidth;
    int panelHeight;
    int panelScan;
};

class SimpleInterleaveHandler : public GeometryInterleaveHandler {
public:
    SimpleInterleaveHandler(int interleave, int panelWidth, int panelHeight, int panelScan,
                            bool flip)
        : GeometryInterleaveHandler(interleave, panelWidth, panelHeight, panelScan), flip(flip) {}
    void mapCol(int row, int& col) override;

private:
    bool flip;
};

class ZigZagInterleaveHandler : public GeometryInterleaveHandler {
public:
    using GeometryInterleaveHandler::GeometryInterleaveHandler;
    void mapCol(int row, int& col) override;
};

class ZigZagClusterInterleaveHandler : public ZigZagInterleaveHandler {
public:
    using ZigZagInterleaveHandler::ZigZagInterleaveHandler;
    void mapCol(int row, int& col) override;
};

class StripeClusterInterleaveHandler : public GeometryInterleaveHandler {
public:
    using GeometryInterleaveHandler::GeometryInterleaveHandler;
    void mapCol(int row, int& col) override;

    static const int MAPPING[32];
};

// The handler for a "panelInterleave" code ("8z", "16z", "4z", "8f" … "64f",
// "8c", "8s", or a decimal number; "" for none). Sets `interleave` to the
// width of the code; for a panel as tall as twice its scan, or interleave
// 0, the result is a NoInterleaveHandler. When the height differs from
// twice the scan and no interleave is given, the simple handler of 8 is used.
std::unique_ptr<InterleaveHandler> CreateInterleaveHandler(const std::string& code,
                                                           int panelWidth, int panelHeight,
                                                           int panelScan, int& interleave);

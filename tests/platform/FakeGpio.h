/*
 * Keeps the state of the lines in one map keyed by chip and offset, so a test and the code under
 * test see the same levels. line() hands out Line objects that hold a raw pointer back to the
 * backend, which must therefore outlive them. requestEvents() creates a line's pipe, edge() puts
 * one byte into it, and readEvent() turns that byte back into a level.
 */
#pragma once
// A recording GPIO backend: lines with levels set by the test, every request
// logged, and event descriptors that are pipes the test writes edges into.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GPIODCapabilities.h"

struct FakeGpioChips : GpioChipBackend {
    struct LineState {
        int level = 0;
        int pipe[2] = {-1, -1};
        bool requested = false;
        bool output = false;
    };
    std::map<std::pair<int, unsigned>, LineState> lines;
    std::vector<std::string> log;
    std::map<int, std::vector<std::string>> names; // chip -> line names

    ~FakeGpioChips() override {
        // The pipes belong to the backend, not to a Line: release() leaves them open, and they are
        // closed here once.
        for (auto& l : lines) {
            for (int fd : l.second.pipe) {
                if (fd >= 0) close(fd);
            }
        }
    }
    int lineCount(int chip) override {
        // An unknown chip gives -1, so line() refuses even offset 0 on it, as -1 <= 0.
        auto it = names.find(chip);
        return it == names.end() ? -1 : (int)it->second.size();
    }
    std::string lineName(int chip, unsigned off) override { return names[chip].at(off); }
    // Writes an edge into the line's event pipe.
    void edge(int chip, unsigned off, int value) {
        LineState& s = lines[{chip, off}];
        // The level changes before the byte is written, so a reader woken by the pipe already
        // finds the new value in getValue().
        s.level = value;
        char c = value ? 'R' : 'F';
        (void)!write(s.pipe[1], &c, 1);
    }
    struct Line : GpioLine {
        Line(FakeGpioChips* o, int c, unsigned f) : owner(o), chip(c), off(f) {}
        // Looks the state up anew each time; the first use of a position inserts a default entry.
        LineState& st() { return owner->lines[{chip, off}]; }
        void note(const std::string& what) {
            owner->log.push_back(what + " " + std::to_string(chip) + ":" + std::to_string(off));
        }
        bool requestInput(const std::string&, Bias b) override {
            // The bias goes into the log as its number, as in "input2 0:1".
            note("input" + std::to_string((int)b));
            st().requested = true;
            st().output = false;
            return true;
        }
        bool requestOutput(const std::string&, int v) override {
            note("output" + std::to_string(v));
            st().requested = true;
            st().output = true;
            st().level = v;
            return true;
        }
        bool requestEvents(const std::string&, bool r, bool f) override {
            note(std::string("events") + (r ? "R" : "") + (f ? "F" : ""));
            // A line gets its pipe once and keeps it when requested again. O_NONBLOCK makes a read
            // from an empty pipe fail instead of hanging the test.
            if (st().pipe[0] < 0 && pipe2(st().pipe, O_NONBLOCK) != 0) return false;
            st().requested = true;
            events = true;
            return true;
        }
        int eventFd() override { return events ? st().pipe[0] : -1; }
        int readEvent() override {
            char c;
            if (!events || read(st().pipe[0], &c, 1) != 1) return -1;
            return c == 'R' ? 1 : 0;
        }
        int getValue() override { return st().level; }
        bool setValue(int v) override {
            note("set" + std::to_string(v));
            st().level = v;
            return true;
        }
        void release() override {
            // Logged only while the line is held, so a second release leaves no entry.
            if (st().requested) note("release");
            st().requested = false;
            events = false;
        }
        bool isRequested() const override { return const_cast<Line*>(this)->st().requested; }
        FakeGpioChips* owner;
        int chip;
        unsigned off;
        bool events = false;
    };
    std::unique_ptr<GpioLine> line(int chip, unsigned off) override {
        if (lineCount(chip) <= (int)off) return nullptr;
        return std::make_unique<Line>(this, chip, off);
    }
    void closeChips() override { log.push_back("close"); }
};

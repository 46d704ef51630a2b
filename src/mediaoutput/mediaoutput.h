#pragma once
/*
 * The media-output module's outside layer: the current media output, its
 * lock, and the tests of file extensions that tell audio and video apart.
 *
 * Integration seam for what playlist loading and the player use. The module
 * proper (CreateMediaOutput, the status record, the SDL and VLC outputs)
 * replaces the rest of this unit; IsExtensionAudio and IsExtensionVideo are
 * complete.
 */

#include <mutex>
#include <string>

class MediaOutputBase {
public:
    virtual ~MediaOutputBase() {}
    virtual int Start(int msTime = 0) = 0;
    virtual int Stop() = 0;
    virtual int Process() = 0;
    virtual int Close() { return 0; }
    virtual int IsPlaying() = 0;
};

// The open media output, or none; guarded by mediaOutputLock.
extern MediaOutputBase* mediaOutput;
extern std::recursive_mutex mediaOutputLock;

// `ext` is the text after the last '.', in any letter case.
bool IsExtensionAudio(const std::string& ext);
bool IsExtensionVideo(const std::string& ext);

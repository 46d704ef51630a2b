#pragma once
/*
 * The tags of one media file, as the media-output module reads them. Plug-in
 * events only pass them on or copy them out; texts are empty and numbers 0
 * when the file does not carry the tag.
 */

#include <cstdint>
#include <string>

class MediaDetails {
public:
    // The tags of the media file opened last by a playlist entry.
    static MediaDetails INSTANCE;

    // Reads the tags and length of `path` (a media name or a full path
    // inside the media folders). Fields of a file that can't be read stay
    // cleared; false then.
    bool ParseMedia(const std::string& path);
    void Clear();

    std::string title;
    std::string artist;
    std::string album;
    std::string comment;
    std::string genre;
    int year = 0;
    int track = 0;
    int length = 0; // seconds
    int seconds = 0;
    int minutes = 0;
    int bitrate = 0;
    int sampleRate = 0;
    int channels = 0;
    int64_t lengthMS = 0;
};

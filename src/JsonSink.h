#pragma once
/*
 * Where the keys of a JSON object go as a builder makes them: into a
 * Json::Value tree, or straight into compact JSON text. A document that is
 * built on every request (the daemon status) is written once, by one
 * builder, for both: the tree for callers that keep or merge it, the text
 * for an HTTP answer without a tree built, serialised and freed first.
 *
 * Keys are literals: the tree keeps a pointer to each instead of a copy.
 * One sink belongs to one builder on one thread.
 */

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

class JsonSink {
public:
    virtual ~JsonSink() = default;

    virtual void Text(const char* key, const std::string& value) = 0;
    // A text that outlives the document (a literal): the tree keeps it
    // without a copy.
    virtual void Fixed(const char* key, const char* literal) = 0;
    virtual void Int(const char* key, int64_t value) = 0;
    virtual void Real(const char* key, double value) = 0;
    virtual void Bool(const char* key, bool value) = 0;
    // A finished value of any kind (an owner's own tree).
    virtual void Tree(const char* key, const Json::Value& value) = 0;
    // The keys up to the matching EndObject() go into an object under `key`.
    virtual void BeginObject(const char* key) = 0;
    virtual void EndObject() = 0;
    // A key the document must not have (a tree may hold one from before); a
    // text sink never wrote it.
    virtual void Remove(const char* key) = 0;
};

// Into an existing tree: keys of the same names are replaced, others left;
// an object begun under a key replaces whatever the key held, so nothing
// stale of an earlier document stays inside it.
class JsonTreeSink : public JsonSink {
public:
    // `root` (an object, or anything else, which becomes an empty object)
    // must outlive the sink.
    explicit JsonTreeSink(Json::Value& root);

    void Text(const char* key, const std::string& value) override;
    void Fixed(const char* key, const char* literal) override;
    void Int(const char* key, int64_t value) override;
    void Real(const char* key, double value) override;
    void Bool(const char* key, bool value) override;
    void Tree(const char* key, const Json::Value& value) override;
    void BeginObject(const char* key) override;
    void EndObject() override;
    void Remove(const char* key) override;

private:
    Json::Value& at(const char* key);
    std::vector<Json::Value*> open;
};

// Compact JSON text of one object, the library writer's texts for strings
// and numbers; keys in the order written (a builder writes each once).
class JsonTextSink : public JsonSink {
public:
    // Starts the object; reserves `expected` bytes.
    explicit JsonTextSink(size_t expected = 0);

    void Text(const char* key, const std::string& value) override;
    void Fixed(const char* key, const char* literal) override;
    void Int(const char* key, int64_t value) override;
    void Real(const char* key, double value) override;
    void Bool(const char* key, bool value) override;
    void Tree(const char* key, const Json::Value& value) override;
    void BeginObject(const char* key) override;
    void EndObject() override;
    void Remove(const char* key) override;

    // Closes every open object and hands the text over; the sink starts a
    // new, empty object.
    std::string Finish();

private:
    void key(const char* name);
    std::string out;
    // Per open object: whether a key was written into it yet (bytes, not
    // the bit vector: this is touched for every key).
    std::vector<uint8_t> hasKeys;
};

// Appends the compact JSON text of `value`: the same text as
// SaveJsonToString(value, "") makes, without its stream writer.
void AppendCompactJson(const Json::Value& value, std::string& out);

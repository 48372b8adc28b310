#ifndef HX2JSONNAMELIST_H
#define HX2JSONNAMELIST_H

#include "hx2jsonbytes.h"
#include "hx2utils.h"

#include <QRandomGenerator>

#include <algorithm>
#include <vector>

// The member names of the open objects as the check before Qt's parse keeps
// them (hx2json.cpp): sixteen bytes a name, hashed and compared in their
// decoded form.
namespace hx2json {

// A seeded 64-bit hash of a name's decoded form (decodeName()): a name
// written without escapes is hashed straight from the text, eight bytes at
// a time.  Equal names hash alike; the seed keeps a peer from choosing names
// whose hashes agree.
class NameHash
{
public:
    NameHash() : h(seed()) {}

    void bytes(const char *p, int n)
    {
        if (fill > 0) {
            while (n > 0 && fill < 8) {
                word |= quint64(uchar(*p++)) << (8 * fill++);
                --n;
            }
            if (fill < 8)
                return;
            mix(word);
            word = 0;
            fill = 0;
        }
        while (n >= 8) {
            quint64 w;
            std::memcpy(&w, p, 8);
            mix(qFromLittleEndian(w));
            p += 8;
            n -= 8;
        }
        while (n > 0) {
            word |= quint64(uchar(*p++)) << (8 * fill++);
            --n;
        }
    }

    void codePoint(uint cp)
    {
        char utf8[4];
        bytes(utf8, utf8Encode(cp, utf8));
    }

    quint64 value()
    {
        mix(word ^ (quint64(fill) << 59));
        quint64 x = h;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ull;
        x ^= x >> 33;
        return x;
    }

private:
    static quint64 seed()
    {
        static const quint64 value = QRandomGenerator::system()->generate64();
        return value;
    }
    void mix(quint64 w)
    {
        h = (h ^ w) * 0x9e3779b97f4a7c15ull;
        h ^= h >> 29;
    }

    quint64 h;
    quint64 word = 0;
    int fill = 0;
};

// The decoded form of a name as bytes, into a buffer the caller keeps.
class NameText
{
public:
    explicit NameText(std::string &out) : m_out(out) { m_out.clear(); }
    void bytes(const char *p, int n) { m_out.append(p, size_t(n)); }
    void codePoint(uint cp)
    {
        char utf8[4];
        m_out.append(utf8, size_t(utf8Encode(cp, utf8)));
    }

private:
    std::string &m_out;
};

// A member name of an object that is still open: where its text lies
// between the quotes, whether it holds an escape, and its hash once the
// object has needed it.  Sixteen bytes: a wide object's names are what the
// check keeps.
struct NameEntry
{
    quint64 hash;
    quint32 from;   // the name's first byte; its quote is the byte before
    quint32 shape;  // its length times two, plus one when it holds an escape

    int offset() const { return int(from) - 1; }
    int length() const { return int(shape >> 1); }
    int to() const { return int(from) + length(); }
    bool escaped() const { return shape & 1; }
};
static_assert(sizeof(NameEntry) == 16, "a name costs sixteen bytes");

inline quint64 hashName(const char *p, const NameEntry &name)
{
    NameHash hash;
    decodeName(p, int(name.from), name.to(), name.escaped(), hash);
    return hash.value();
}

// Whether two names are the same once decoded.
inline bool sameName(const char *p, const NameEntry &a, const NameEntry &b)
{
    if (!a.escaped() && !b.escaped())
        return a.length() == b.length() && std::memcmp(p + a.from, p + b.from, size_t(a.length())) == 0;
    // Kept by the thread: comparing allocates nothing once they have grown.
    thread_local std::string first;
    thread_local std::string second;
    NameText one(first);
    decodeName(p, int(a.from), a.to(), a.escaped(), one);
    NameText two(second);
    decodeName(p, int(b.from), b.to(), b.escaped(), two);
    return first == second;
}

// The names of the open objects: on the stack while they are few (a
// command's are), in one heap array beyond.
class NameList
{
public:
    int size() const { return m_size; }
    NameEntry *data() { return m_heap.empty() ? m_inline : m_heap.data(); }
    void push(const NameEntry &entry)
    {
        if (m_heap.empty() && m_size < Inline) {
            m_inline[m_size++] = entry;
            return;
        }
        if (m_heap.empty())
            m_heap.assign(m_inline, m_inline + m_size);
        m_heap.push_back(entry);
        ++m_size;
    }
    // Drops the names from `first` on.
    void cut(int first)
    {
        m_size = first;
        if (!m_heap.empty())
            m_heap.resize(size_t(first));
    }

private:
    static constexpr int Inline = 32;
    NameEntry m_inline[Inline];
    std::vector<NameEntry> m_heap;
    int m_size = 0;
};

} // namespace hx2json

#endif

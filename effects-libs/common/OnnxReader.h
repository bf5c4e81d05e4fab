// The part of the ONNX file format the effect models use, read straight
// from the protobuf wire format: the graph's nodes with their attributes,
// its weights and its inputs and outputs. Every read is bounds-checked; a
// malformed file is a false result, never a read past the buffer.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace effectlib::onnx {

// Which list holds the elements depends on the type: f for floats, i for both integer widths. Raw
// bytes of another type are dropped, so both lists can be empty while dims is not; users therefore
// compare the element count with dims.
struct Tensor {
    std::vector<std::int64_t> dims;
    int type = 0;  // 1 float, 7 int64, 6 int32
    std::vector<float> f;
    std::vector<std::int64_t> i;
};

struct Attribute {
    std::string name;
    float f = 0;
    std::int64_t i = 0;
    std::string s;
    std::vector<float> floats;
    std::vector<std::int64_t> ints;
    Tensor t;
    bool hasT = false;
};

struct Node {
    std::string op, name;
    std::vector<std::string> inputs, outputs;
    std::vector<Attribute> attributes;
    // The pointer goes into attributes and dies when that vector changes. With duplicate names the
    // first one wins.
    const Attribute* Find(const std::string& n) const {
        for (const Attribute& a : attributes)
            if (a.name == n) return &a;
        return nullptr;
    }
    // The default d stands in only for an absent attribute. One that is present but carries no
    // integer gives 0.
    std::int64_t Int(const std::string& n, std::int64_t d) const { const Attribute* a = Find(n); return a ? a->i : d; }
    // An absent attribute and an empty list look the same to the caller.
    std::vector<std::int64_t> Ints(const std::string& n) const { const Attribute* a = Find(n); return a ? a->ints : std::vector<std::int64_t>{}; }
};

struct ValueInfo {
    std::string name;
    std::vector<std::int64_t> dims;
};

struct Graph {
    std::vector<Node> nodes;
    // Keyed by tensor name; a repeated name replaces the earlier tensor.
    std::map<std::string, Tensor> initializers;
    std::vector<ValueInfo> inputs, outputs;
};

// A cursor over bytes it does not own, so the buffer must outlive it. Once ok_ is false it stays
// false. Copies and sub-readers advance and fail on their own, so a failure inside one reaches the
// outer reader only if it is carried over by hand.
class Reader {
public:
    Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    // Also false after a failure, so a loop over More() must be followed by ok() to tell a clean
    // end from a broken one.
    bool More() const { return ok_ && p_ < end_; }
    bool ok() const { return ok_; }
    // Seven bits per byte, lowest group first, the top bit meaning more follow. The bytes AC 02
    // give 0x2C + (2 << 7) = 300. A tenth byte that still asks for more is a failure.
    std::uint64_t Varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p_ >= end_) { ok_ = false; return 0; }
            const std::uint8_t b = *p_++;
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        ok_ = false;
        return 0;
    }
    // The low three bits are the wire type, the rest the field number: 0x3A is field 7, wire type
    // 2.
    bool Key(int& field, int& wire) {
        const std::uint64_t k = Varint();
        field = static_cast<int>(k >> 3);
        wire = static_cast<int>(k & 7);
        return ok_;
    }
    Reader Sub() {
        const std::uint64_t n = Varint();
        // The length is compared with what is left before the pointer moves, so a huge n cannot
        // wrap it. The failure is noted in this reader; the empty one returned is itself still ok.
        if (!ok_ || n > static_cast<std::uint64_t>(end_ - p_)) { ok_ = false; return Reader(p_, 0); }
        Reader r(p_, static_cast<std::size_t>(n));
        p_ += n;
        return r;
    }
    std::string Bytes() { Reader r = Sub(); return std::string(reinterpret_cast<const char*>(r.p_), r.end_ - r.p_); }
    // memcpy because the four bytes may lie at an address not aligned for a float.
    float Fixed32() {
        if (end_ - p_ < 4) { ok_ = false; return 0; }
        float f; std::memcpy(&f, p_, 4); p_ += 4; return f;
    }
    // Must pass over exactly one value, or the next key would be read from the middle of it. Wire
    // types without a case here fail the reader.
    void Skip(int wire) {
        switch (wire) {
            case 0: Varint(); break;
            case 1: if (end_ - p_ < 8) ok_ = false; else p_ += 8; break;
            case 2: Sub(); break;
            case 5: if (end_ - p_ < 4) ok_ = false; else p_ += 4; break;
            default: ok_ = false;
        }
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool ok_ = true;
};

// A repeated field comes packed in one block (wire type 2) or as one value per key; both append to
// out. The block's failure has to be copied into r, since Sub returns a separate reader.
inline void Int64s(Reader& r, int wire, std::vector<std::int64_t>& out) {
    if (wire == 2) { Reader s = r.Sub(); while (s.More()) out.push_back(static_cast<std::int64_t>(s.Varint())); r.ok_ = r.ok_ && s.ok(); }
    else out.push_back(static_cast<std::int64_t>(r.Varint()));
}
// As Int64s, with four bytes per value; a packed block whose length is not a multiple of four
// fails.
inline void Floats(Reader& r, int wire, std::vector<float>& out) {
    if (wire == 2) { Reader s = r.Sub(); while (s.More()) out.push_back(s.Fixed32()); r.ok_ = r.ok_ && s.ok(); }
    else out.push_back(r.Fixed32());
}

inline bool ReadTensor(Reader r, Tensor& t, std::string* name) {
    std::string raw;
    int f, w;
    while (r.More() && r.Key(f, w)) {
        if (f == 1) Int64s(r, w, t.dims);
        else if (f == 2 && w == 0) t.type = static_cast<int>(r.Varint());
        else if (f == 4) Floats(r, w, t.f);
        else if (f == 5) { std::vector<std::int64_t> v; Int64s(r, w, v); for (auto x : v) t.i.push_back(static_cast<std::int32_t>(x)); }
        else if (f == 7) Int64s(r, w, t.i);
        else if (f == 8 && w == 2) { std::string n = r.Bytes(); if (name) *name = n; }
        else if (f == 9 && w == 2) raw = r.Bytes();
        else r.Skip(w);
    }
    // Done after the loop because the type may follow the raw bytes in the file. Raw data replaces
    // listed values, and a tail too short for an element is dropped: 10 bytes of float give 2
    // elements.
    if (!raw.empty()) {
        if (t.type == 1) { t.f.resize(raw.size() / 4); std::memcpy(t.f.data(), raw.data(), t.f.size() * 4); }
        else if (t.type == 7) { t.i.resize(raw.size() / 8); std::memcpy(t.i.data(), raw.data(), t.i.size() * 8); }
        else if (t.type == 6) { t.i.resize(raw.size() / 4); for (std::size_t k = 0; k < t.i.size(); ++k) { std::int32_t v; std::memcpy(&v, raw.data() + 4 * k, 4); t.i[k] = v; } }
    }
    return r.ok();
}

inline bool ReadValueInfo(Reader r, ValueInfo& v) {
    int f, w;
    while (r.More() && r.Key(f, w)) {
        if (f == 1 && w == 2) v.name = r.Bytes();
        else if (f == 2 && w == 2) {
            Reader type = r.Sub();
            int f2, w2;
            while (type.More() && type.Key(f2, w2)) {
                if (f2 == 1 && w2 == 2) {
                    Reader tt = type.Sub();
                    int f3, w3;
                    while (tt.More() && tt.Key(f3, w3)) {
                        if (f3 == 2 && w3 == 2) {
                            Reader shape = tt.Sub();
                            int f4, w4;
                            while (shape.More() && shape.Key(f4, w4)) {
                                if (f4 == 1 && w4 == 2) {
                                    Reader dim = shape.Sub();
                                    // A dimension without a number stays -1 and still counts
                                    // towards the rank. Build refuses a model input that has one.
                                    std::int64_t value = -1;
                                    int f5, w5;
                                    while (dim.More() && dim.Key(f5, w5)) {
                                        if (f5 == 1 && w5 == 0) value = static_cast<std::int64_t>(dim.Varint());
                                        else dim.Skip(w5);
                                    }
                                    v.dims.push_back(value);
                                } else shape.Skip(w4);
                            }
                        } else tt.Skip(w3);
                    }
                } else type.Skip(w2);
            }
        } else r.Skip(w);
    }
    return r.ok();
}

inline bool ReadAttribute(Reader r, Attribute& a) {
    int f, w;
    while (r.More() && r.Key(f, w)) {
        if (f == 1 && w == 2) a.name = r.Bytes();
        else if (f == 2 && w == 5) a.f = r.Fixed32();
        else if (f == 3 && w == 0) a.i = static_cast<std::int64_t>(r.Varint());
        else if (f == 4 && w == 2) a.s = r.Bytes();
        else if (f == 5 && w == 2) { a.hasT = ReadTensor(r.Sub(), a.t, nullptr); }
        else if (f == 7) Floats(r, w, a.floats);
        else if (f == 8) Int64s(r, w, a.ints);
        else r.Skip(w);
    }
    return r.ok();
}

// Empty input names are kept, so the position of an input still tells which operand it is when an
// optional one before it is left out.
inline bool ReadNode(Reader r, Node& n) {
    int f, w;
    while (r.More() && r.Key(f, w)) {
        if (f == 1 && w == 2) n.inputs.push_back(r.Bytes());
        else if (f == 2 && w == 2) n.outputs.push_back(r.Bytes());
        else if (f == 3 && w == 2) n.name = r.Bytes();
        else if (f == 4 && w == 2) n.op = r.Bytes();
        else if (f == 5 && w == 2) { Attribute a; if (!ReadAttribute(r.Sub(), a)) return false; n.attributes.push_back(std::move(a)); }
        else r.Skip(w);
    }
    return r.ok();
}

// Appends to g, so pass an empty graph; after a false result it may be partly filled.
inline bool ReadModel(const std::uint8_t* data, std::size_t size, Graph& g) {
    Reader m(data, size);
    int f, w;
    bool found = false;
    while (m.More() && m.Key(f, w)) {
        if (f == 7 && w == 2) {
            Reader r = m.Sub();
            found = true;
            int f2, w2;
            while (r.More() && r.Key(f2, w2)) {
                if (f2 == 1 && w2 == 2) { Node n; if (!ReadNode(r.Sub(), n)) return false; g.nodes.push_back(std::move(n)); }
                else if (f2 == 5 && w2 == 2) { Tensor t; std::string name; if (!ReadTensor(r.Sub(), t, &name)) return false; g.initializers[name] = std::move(t); }
                else if (f2 == 11 && w2 == 2) { ValueInfo v; if (!ReadValueInfo(r.Sub(), v)) return false; g.inputs.push_back(v); }
                else if (f2 == 12 && w2 == 2) { ValueInfo v; if (!ReadValueInfo(r.Sub(), v)) return false; g.outputs.push_back(v); }
                else r.Skip(w2);
            }
            // A node or tensor whose length runs past the graph shows up only here: Sub marks r
            // and hands the callee an empty reader, which parses without complaint.
            if (!r.ok()) return false;
        } else m.Skip(w);
    }
    // Bytes that parse but hold no graph, an empty buffer among them, are refused too.
    return m.ok() && found;
}

}  // namespace effectlib::onnx

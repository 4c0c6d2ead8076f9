/*
 * Reads a TVM params file, a list of names followed by as many arrays in the same order, into a
 * map from name to float tensor. A single cursor moves forward through the bytes and refuses any
 * read past the end, so the fields must be read in exactly the order they are stored. Each array's
 * header is checked before its data is converted to 32-bit floats and counted against its shape.
 * The file must be used up to its last byte.
 */
#include <bit>
#include <cstring>
#include <string_view>

#include "mv_base/text.hpp"
#include "sranipal_convert/tvm.hpp"

namespace sranipal_convert {

using mv_base::Error;
using mv_base::Result;

namespace {

// Reads little-endian fields, each only after checking that all of it lies
// inside the file.
class Cursor {
public:
    // Keeps a view only, so the bytes must outlive the cursor and the spans that take() hands out.
    explicit Cursor(std::span<const uint8_t> bytes) : m_bytes(bytes) {}

    size_t offset() const { return m_at; }
    // Can't wrap below zero, because m_at only advances by amounts take() has checked.
    size_t left() const { return m_bytes.size() - m_at; }

    Result<std::span<const uint8_t>> take(uint64_t n) {
        // Compared as 64 bits before any narrowing, and without adding to m_at, so a huge length
        // from the file can't overflow. At byte 10 of 12, a request for 4 fails and leaves the
        // position where it was.
        if (n > left()) return Error::format("the params file ends early (at byte {})", m_at);
        auto out = m_bytes.subspan(m_at, static_cast<size_t>(n));
        m_at += static_cast<size_t>(n);
        return out;
    }

    template <class T>
    Result<T> read() {
        const auto field = MV_TRY(take(sizeof(T)));
        using U = std::make_unsigned_t<T>;
        // Built up in the unsigned type, so shifting into the top bit is well defined; the sign
        // returns with the final cast. Bytes 01 02 read as uint16_t give 0x0201, or 513, and four
        // FF bytes read as int32_t give -1.
        U v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(field[i]) << (8 * i));
        return static_cast<T>(v);
    }

private:
    std::span<const uint8_t> m_bytes;
    size_t m_at = 0;
};

// Picks the integer by size because std::make_unsigned doesn't accept float or double. The primary
// template has no definition, so a type of any other size fails to compile.
template <size_t N> struct UnsignedOfSize;
template <> struct UnsignedOfSize<1> { using type = uint8_t; };
template <> struct UnsignedOfSize<4> { using type = uint32_t; };
template <> struct UnsignedOfSize<8> { using type = uint64_t; };

template <class T>
T load_le(const uint8_t* p) {
    using U = typename UnsignedOfSize<sizeof(T)>::type;
    // Does no bounds check: the caller must guarantee sizeof(T) readable bytes at p. They need not
    // be aligned, since they are read one at a time.
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return std::bit_cast<T>(v);
}

// The values of one array as 32-bit floats; a partial value at the end is
// skipped. Nothing when the dtype is not one the lip network uses.
std::optional<std::vector<float>> convert_values(uint8_t code, uint8_t bits, std::span<const uint8_t> data) {
    // The argument serves only to choose T. The division rounds down, so 10 bytes of 32-bit values
    // give 2 elements and every load stays inside data. Integers beyond 2^24 and doubles may lose
    // precision as floats.
    auto convert = [&]<class T>(T) {
        std::vector<float> out(data.size() / sizeof(T));
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(load_le<T>(data.data() + i * sizeof(T)));
        return out;
    };
    if (code == 0 && bits == 32) return convert(int32_t{});
    if (code == 0 && bits == 64) return convert(int64_t{});
    if (code == 1 && bits == 8) return convert(uint8_t{});
    if (code == 2 && bits == 32) {
        std::vector<float> out(data.size() / 4);
        // Stored little-endian, as on every machine this runs on.
        static_assert(std::endian::native == std::endian::little);
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 4);
        return out;
    }
    if (code == 2 && bits == 64) return convert(double{});
    return std::nullopt;
}

// The product of the dimensions; nothing when it does not fit in 64 bits.
std::optional<uint64_t> element_count(std::span<const int64_t> shape) {
    // Starting at 1 makes a shape with no dimensions count as one value, a scalar. Dimensions must
    // not be negative, as the cast would turn them into huge numbers; read_array rejects those
    // first.
    uint64_t product = 1;
    for (const int64_t d : shape)
        if (__builtin_mul_overflow(product, static_cast<uint64_t>(d), &product)) return std::nullopt;
    return product;
}

Result<TvmTensor> read_array(Cursor& in, const std::string& name) {
    const uint64_t magic = MV_TRY(in.read<uint64_t>());
    (void)MV_TRY(in.read<uint64_t>());  // reserved
    if (magic != kTvmArrayMagic) return Error::format("{}: bad NDArray magic {:#x}", name, magic);
    (void)MV_TRY(in.read<int32_t>());  // device type
    (void)MV_TRY(in.read<int32_t>());  // device id
    const int32_t ndim = MV_TRY(in.read<int32_t>());
    const uint8_t code = MV_TRY(in.read<uint8_t>());
    const uint8_t bits = MV_TRY(in.read<uint8_t>());
    const uint16_t lanes = MV_TRY(in.read<uint16_t>());
    // Bounded before the loop below, so a damaged count is reported as such instead of being
    // followed through the file.
    if (ndim < 0 || ndim > 8) return Error::format("{}: {} dimensions", name, ndim);
    TvmTensor tensor;
    for (int32_t i = 0; i < ndim; ++i) {
        const int64_t d = MV_TRY(in.read<int64_t>());
        if (d < 0) return Error::format("{}: a negative dimension", name);
        tensor.shape.push_back(d);
    }
    const int64_t size = MV_TRY(in.read<int64_t>());
    // Must come before the cast in take(), where a negative size would become an enormous unsigned
    // one.
    if (size < 0) return Error::format("{}: a negative size", name);
    if (lanes != 1) return Error::format("{}: vector dtype lanes={} unsupported", name, lanes);
    const auto data = MV_TRY(in.take(static_cast<uint64_t>(size)));
    auto values = convert_values(code, bits, data);
    if (!values) return Error::format("{}: dtype code={} bits={} unsupported", name, code, bits);
    const auto expected = element_count(tensor.shape);
    // Shape [2, 3] needs exactly 6 values, which is 24 bytes of 32-bit floats. An overflowing
    // product counts as a mismatch. Later code can therefore rely on the data filling the shape.
    if (!expected || *expected != values->size())
        return Error::format("{}: {} values for shape {}", name, values->size(), shape_text(tensor.shape));
    tensor.data = std::move(*values);
    return tensor;
}

}  // namespace

Result<TvmParams> read_tvm_params(std::span<const uint8_t> bytes) {
    Cursor in(bytes);
    const uint64_t magic = MV_TRY(in.read<uint64_t>());
    (void)MV_TRY(in.read<uint64_t>());  // reserved
    if (magic != kTvmListMagic) return Error::format("not a TVM params file (magic {:#x})", magic);

    // Names are kept only as they are read: every one stands on at least
    // eight bytes of the file, so a huge count cannot make this grow.
    const uint64_t name_count = MV_TRY(in.read<uint64_t>());
    std::vector<std::string> names;
    for (uint64_t i = 0; i < name_count; ++i) {
        const uint64_t length = MV_TRY(in.read<uint64_t>());
        const auto raw = MV_TRY(in.take(length));
        auto name = mv_base::decode_utf8(raw);
        if (!name) return name.release_error().context("a tensor name isn't UTF-8");
        names.push_back(name.release_value());
    }
    const uint64_t array_count = MV_TRY(in.read<uint64_t>());
    // Arrays carry no names of their own and are matched by position, so the counts have to be
    // equal.
    if (array_count != name_count) return Error::format("{} names but {} arrays", name_count, array_count);

    TvmParams params;
    // Each array is read even when its name is a repeat, since that is what moves the cursor to
    // the next one; the later array then replaces the earlier.
    for (const std::string& name : names) params.insert_or_assign(name, MV_TRY(read_array(in, name)));
    // Leftover bytes mean the file isn't laid out as it was read, so it is refused as a whole.
    if (in.left() != 0) return Error::format("trailing {} bytes in the params file", in.left());
    return params;
}

}  // namespace sranipal_convert

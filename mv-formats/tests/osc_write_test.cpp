/*
 * Checks how OSC messages are encoded, packed into size-limited bundles and left out when
 * unchanged. Packet buffers and change slots outlive a frame, while a writer is made for each
 * frame, takes its messages and is finished to give the packets. Messages reach it either pushed
 * one by one or through a plan, which fixes addresses and shapes once and then takes only value
 * words per frame. Both routes must give the same bytes. For the slots to be comparable between
 * frames, the owner of the address texts is bound before its messages are written.
 */
#include "mv_formats/osc_write.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mv_formats/osc_decode.hpp"

namespace mv_formats {

namespace {

using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

// The 16 bytes in front of the elements of every bundle checked here. Packet sizes below count
// them: one 16-byte element makes a 32-byte packet.
const Bytes kHeader = {0x23, 0x62, 0x75, 0x6E, 0x64, 0x6C, 0x65, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

// Joins byte strings so that an expected packet can be written as header plus elements.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Persistent parts of one output, and one frame at a time over them.
struct Output {
    // Kept across frames so that allocations are reused.
    OscPacketBuffers packets;
    // What earlier frames wrote, by position; a frame of kind Changes is compared with it.
    OscChangeSlots slots;

    // Runs one whole frame: a new writer over the lasting state, the caller's pushes, then finish.
    // The packets are copied out because the next frame overwrites the same buffers.
    template <class Fn>
    std::vector<Bytes> frame(OscFrameKind kind, Fn&& push) {
        OscBundleWriter w(packets, slots, kind);
        push(w);
        std::vector<Bytes> out;
        for (const auto& p : w.finish()) out.push_back(p);
        return out;
    }
};

// The size field holds 8: four bytes of padded address and four of padded tags. It doesn't count
// itself, and a bool has no bytes beyond its tag.
TEST(OscWrite, TheSingleBoolExampleHasTheDocumentedBytes) {
    OscPacketBuffers packets;
    encode_bundle_message(packets, "/a", {std::array{OscOutArg::from_bool(true)}});
    ASSERT_EQ(packets.in_use, 1u);
    EXPECT_THAT(packets.buffers[0], ElementsAreArray(concat({kHeader, {0, 0, 0, 8, 0x2F, 0x61, 0, 0, 0x2C, 0x54, 0, 0}})));
}

TEST(OscWrite, FloatsAreBigEndianBitPatternsAndBlobsArePadded) {
    OscPacketBuffers packets;
    const uint8_t blob[] = {1, 2, 3, 4, 5};
    // The bool stands between two arguments with data to show that it adds a tag but no payload.
    // The sizes sum to 8 + 8 + 4 + 12 = 32.
    const std::array args = {OscOutArg::from_float(1.0f), OscOutArg::from_bool(false),
                             OscOutArg::from_blob(blob)};
    encode_bundle_message(packets, "/abc", args);
    const Bytes element = {
        0, 0, 0, 32,                          // size
        '/', 'a', 'b', 'c', 0, 0, 0, 0,       // 4 characters take 8 bytes
        ',', 'f', 'F', 'b', 0, 0, 0, 0,       // three tags take 8 bytes
        0x3F, 0x80, 0, 0,                     // 1.0f
        0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0};  // blob of 5, padded to 8
    EXPECT_THAT(packets.buffers[0], ElementsAreArray(concat({kHeader, element})));
}

// Strings always end in at least one NUL and are then filled to a multiple of 4, so a length
// already divisible by 4 grows by four bytes.
TEST(OscWrite, MessageSizesFollowThePaddingRules) {
    const OscOutArg f = OscOutArg::from_float(0.0f);
    const OscOutArg t = OscOutArg::from_bool(true);
    struct Case {
        // Characters without the terminating NUL.
        size_t address_length;
        std::vector<OscOutArg> args;
        size_t size;
    };
    const uint8_t four[4] = {};
    // Expected sizes are written as address + tags + data. A blob's data starts with a 4-byte
    // length, which remains even when the blob is empty.
    const Case cases[] = {
        {3, {}, 4 + 4},             // "/ab" + NUL fills 4; "," + NUL padded to 4
        {4, {}, 8 + 4},             // 4 characters need a fifth byte: 8
        {2, {f, f}, 4 + 4 + 8},     // ",ff" + NUL is exactly 4
        {2, {f, t, f}, 4 + 8 + 8},  // ",fTf" + NUL is 5, padded to 8
        {2, {OscOutArg::from_blob(four)}, 4 + 4 + 4 + 4},
        {2, {OscOutArg::from_blob({})}, 4 + 4 + 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(osc_message_size(c.address_length, c.args), c.size) << c.address_length << " " << c.args.size();
}

// Each step XORs in a value and then multiplies. A float enters as one 32-bit word rather than
// four bytes, true enters as 3, and a blob enters byte by byte. No arguments leave the starting
// basis.
TEST(OscWrite, HashFollowsFnv1aOverArgumentWords) {
    EXPECT_EQ(osc_args_hash({}), kFnvOffsetBasis);
    const uint64_t t = osc_args_hash(std::array{OscOutArg::from_bool(true)});
    EXPECT_EQ(t, (kFnvOffsetBasis ^ 3u) * kFnvPrime);
    const uint64_t one = osc_args_hash(std::array{OscOutArg::from_float(1.0f)});
    EXPECT_EQ(one, (kFnvOffsetBasis ^ 0x3F800000u) * kFnvPrime);
    // The two zeros compare equal as floats, so only hashing their bit patterns tells them apart.
    EXPECT_NE(osc_args_hash(std::array{OscOutArg::from_float(0.0f)}),
              osc_args_hash(std::array{OscOutArg::from_float(-0.0f)}));
    // A blob's length is not mixed in: only its bytes are.
    const uint8_t ab[] = {7, 9};
    uint64_t expect = kFnvOffsetBasis;
    for (uint8_t b : ab) expect = (expect ^ b) * kFnvPrime;
    EXPECT_EQ(osc_args_hash(std::array{OscOutArg::from_blob(ab)}), expect);
}

// Pushes the same few addresses frame after frame. Slots are matched by position, by where the
// address text is stored and by a hash of the arguments, so each test varies one of these.
class OscChangeDetection : public ::testing::Test {
protected:
    // Address texts live in an owner, as a layout's do.
    using Texts = std::array<std::string, 4>;
    // The fourth text repeats the first one's characters.
    std::shared_ptr<Texts> texts = std::make_shared<Texts>(Texts{"/x", "/y", "/z", "/x"});
    Output out;

    // Pushes the first `count` addresses with their values. All are pushed on every call; the
    // writer decides which ones reach a packet.
    std::vector<Bytes> send(std::array<float, 3> values, OscFrameKind kind = OscFrameKind::Changes,
                            size_t count = 3) {
        return out.frame(kind, [&](OscBundleWriter& w) {
            // Comes before the pushes, so that the slots hold on to the owner of the texts they
            // will point at.
            w.bind_texts(texts);
            for (size_t i = 0; i < count; ++i) w.push_message((*texts)[i], {OscOutArg::from_float(values[i])});
        });
    }

    // Counts decoded messages over all packets, so the result doesn't depend on how they were
    // split.
    static size_t messages(const std::vector<Bytes>& packets) {
        size_t n = 0;
        for (const auto& p : packets) {
            auto d = decode_osc_packet(p);
            EXPECT_TRUE(d.ok());
            n += d.value().packet.bundle().content.size();
        }
        return n;
    }
};

TEST_F(OscChangeDetection, AnIdenticalFrameSendsNothingAndAForcedOneResendsAll) {
    EXPECT_EQ(messages(send({0.1f, 0.2f, 0.3f})), 3u);
    EXPECT_TRUE(send({0.1f, 0.2f, 0.3f}).empty());
    EXPECT_EQ(messages(send({0.1f, 0.2f, 0.3f}, OscFrameKind::Forced)), 3u);
    // A forced frame leaves the slots usable: the same values are again recognised as unchanged.
    EXPECT_TRUE(send({0.1f, 0.2f, 0.3f}).empty());
}

TEST_F(OscChangeDetection, OnlyChangedValuesAreWrittenIncludingTheSignOfZero) {
    send({0.0f, 0.2f, 0.3f});
    // Only the sign bit of the first value differs; comparing the floats with == would miss it.
    auto packets = send({-0.0f, 0.2f, 0.3f});
    ASSERT_EQ(packets.size(), 1u);
    auto d = decode_osc_packet(packets[0]);
    ASSERT_TRUE(d.ok());
    const auto& content = d.value().packet.bundle().content;
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].message().address, "/x");
    EXPECT_TRUE(std::signbit(std::get<float>(content[0].message().args[0].value)));
}

TEST_F(OscChangeDetection, AShorterFrameShrinksTheSlotsAndAGrownOneWritesTheNewTail) {
    send({1, 2, 3});
    // The two values are unchanged, so nothing is written, but the slot of the third position is
    // dropped.
    send({1, 2, 3}, OscFrameKind::Changes, 2);
    EXPECT_EQ(out.slots.size(), 2u);
    // The third value equals the one sent at first, yet its slot is gone, so it counts as new.
    EXPECT_EQ(messages(send({1, 2, 3})), 1u);
}

TEST_F(OscChangeDetection, EqualTextAtAnotherLocationCountsAsChanged) {
    send({1, 2, 3});
    // Same characters, same owner, different stored text: identity decides.
    auto packets = out.frame(OscFrameKind::Changes, [&](OscBundleWriter& w) {
        w.bind_texts(texts);
        // Position 0 gets the value it already had and the characters "/x", but from the fourth
        // string. Positions 1 and 2 match, leaving one message.
        w.push_message(texts->back(), {OscOutArg::from_float(1)});
        w.push_message((*texts)[1], {OscOutArg::from_float(2)});
        w.push_message((*texts)[2], {OscOutArg::from_float(3)});
    });
    EXPECT_EQ(messages(packets), 1u);
}

TEST_F(OscChangeDetection, ANewOwnerClearsTheSlotsAndReleasesTheOldOne) {
    send({1, 2, 3});
    std::weak_ptr<Texts> old = texts;
    // The copy has equal characters at other addresses. From here only the slots keep the old
    // array alive.
    texts = std::make_shared<Texts>(*texts);
    EXPECT_FALSE(old.expired()) << "the slots keep the texts they point at alive";
    // Binding the new owner clears the slots first, so no stored pointer outlives its text, and
    // all three messages are written again.
    EXPECT_EQ(messages(send({1, 2, 3})), 3u);
    EXPECT_TRUE(old.expired());
    EXPECT_TRUE(send({1, 2, 3}).empty());
}

TEST_F(OscChangeDetection, ANewOwnerMidFrameNeverMatchesTheEarlierPositions) {
    send({1, 2, 3});
    auto other = std::make_shared<std::string>("/w");
    auto packets = out.frame(OscFrameKind::Changes, [&](OscBundleWriter& w) {
        w.bind_texts(texts);
        w.push_message((*texts)[0], {OscOutArg::from_float(1)});
        // The first message was unchanged and is not written. The one after this switch lands on
        // position 1, whose earlier entry belongs to the other owner, so it must be.
        w.bind_texts(other);
        w.push_message(*other, {OscOutArg::from_float(2)});
    });
    EXPECT_EQ(messages(packets), 1u);
    EXPECT_EQ(out.slots.size(), 2u);
    // Value 1 is what position 0 last held for "/x", so the hashes agree. The message must still
    // be written, because that entry came from the earlier owner.
    EXPECT_EQ(messages(out.frame(OscFrameKind::Changes, [&](OscBundleWriter& w) {
                  w.bind_texts(other);
                  w.push_message(*other, {OscOutArg::from_float(1)});
              })),
              1u);
}

TEST(OscWrite, ABlobCountsAsUnchangedExactlyWhenItsBytesHashTheSame) {
    Output out;
    // Static storage lasts for the whole run, so this address needs no bound owner.
    static const char kAddress[] = "/tracking/face/v1";
    // The blob is a parameter that dies with each call. The next frame has no old bytes to compare
    // with, only their hash.
    auto push = [&](Bytes blob) {
        return out.frame(OscFrameKind::Changes, [&](OscBundleWriter& w) {
            w.push_message(kAddress, {OscOutArg::from_blob(blob)});
        });
    };
    EXPECT_EQ(push({1, 2, 3}).size(), 1u);
    EXPECT_TRUE(push({1, 2, 3}).empty());
    EXPECT_EQ(push({1, 2, 4}).size(), 1u);
}

TEST(OscWrite, ElementsSplitIntoBundlesOfAtMost1200BytesInOrder) {
    Output out;
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back(fmt::format("/avatar/parameters/FT/v2/P{:03}", i));
    auto packets = out.frame(OscFrameKind::Changes, [&](OscBundleWriter& w) {
        for (int i = 0; i < 200; ++i) w.push_message(names[i], {OscOutArg::from_float(static_cast<float>(i))});
    });
    ASSERT_GT(packets.size(), 1u);
    // Runs on across packets, so a lost, repeated or reordered message shows up at the first wrong
    // name.
    int next = 0;
    for (const auto& p : packets) {
        EXPECT_LE(p.size(), kOscMaxPacket);
        EXPECT_TRUE(std::equal(kHeader.begin(), kHeader.end(), p.begin()));
        auto d = decode_osc_packet(p);
        ASSERT_TRUE(d.ok());
        EXPECT_TRUE(d.value().rest.empty());
        for (const auto& m : d.value().packet.bundle().content) {
            EXPECT_EQ(m.message().address, names[next]);
            EXPECT_EQ(std::get<float>(m.message().args[0].value), static_cast<float>(next));
            ++next;
        }
    }
    EXPECT_EQ(next, 200);
    // Each element is 4 + 32 + 4 + 4 = 44 bytes; (1200 - 16) / 44 = 26 per packet.
    EXPECT_EQ(packets[0].size(), 16u + 26u * 44u);
}

// The limit is inclusive: 16 + 74 * 16 = 1200 still fits, and the next element opens a second
// packet of 16 + 16 = 32 bytes.
TEST(OscWrite, APacketFillsToExactly1200BytesAndNotOneMore) {
    // Elements of 4 + 4 + 4 + 4 = 16 bytes: 74 fill 1184 bytes after the header.
    OscPacketBuffers packets;
    const OscOutArg f = OscOutArg::from_float(1);
    for (int i = 0; i < 74; ++i) encode_bundle_message(packets, "/ab", std::span(&f, 1));
    EXPECT_EQ(packets.in_use, 1u);
    EXPECT_EQ(packets.buffers[0].size(), 1200u);
    encode_bundle_message(packets, "/ab", std::span(&f, 1));
    EXPECT_EQ(packets.in_use, 2u);
    EXPECT_EQ(packets.buffers[1].size(), 32u);
}

// A message too large for the limit is neither dropped nor split. Its packet holds 16 + 4 + 1300 =
// 1320 bytes.
TEST(OscWrite, AnOversizeMessageGoesAloneIntoItsOwnPacket) {
    OscPacketBuffers packets;
    const OscOutArg f = OscOutArg::from_float(1);
    encode_bundle_message(packets, "/ab", std::span(&f, 1));
    // "/ab" 4 + ",b" 4 + length 4 + 1288 bytes: a 1300-byte message.
    Bytes big(1288, 0xAB);
    const OscOutArg b = OscOutArg::from_blob(big);
    ASSERT_EQ(osc_message_size(3, std::span(&b, 1)), 1300u);
    encode_bundle_message(packets, "/ab", std::span(&b, 1));
    // The first packet still has room, but going back to it would break the order, so this message
    // starts a third.
    encode_bundle_message(packets, "/ab", std::span(&f, 1));
    ASSERT_EQ(packets.in_use, 3u);
    EXPECT_EQ(packets.buffers[1].size(), 1320u);
    EXPECT_EQ(packets.buffers[2].size(), 32u);
}

// Compares the data pointers of two equally large frames; an unchanged pointer means that the
// buffer was not reallocated.
TEST(OscWrite, BuffersAreReusedAcrossFramesWithoutGrowing) {
    Output out;
    std::vector<std::string> names;
    for (int i = 0; i < 100; ++i) names.push_back(fmt::format("/p/{:04}", i));
    // Forced frames write all 100 messages whatever the slots hold, and `base` changes only
    // values, so both runs need the same space.
    auto run = [&](float base) {
        out.frame(OscFrameKind::Forced, [&](OscBundleWriter& w) {
            for (int i = 0; i < 100; ++i) w.push_message(names[i], {OscOutArg::from_float(base + i)});
        });
    };
    run(0);
    const size_t buffers = out.packets.buffers.size();
    // Taken after the first run, so growth to the working size is already done.
    std::vector<const uint8_t*> data;
    for (const auto& b : out.packets.buffers) {
        EXPECT_GE(b.capacity(), kOscBufferCapacity);
        data.push_back(b.data());
    }
    run(1);
    ASSERT_EQ(out.packets.buffers.size(), buffers);
    for (size_t i = 0; i < buffers; ++i) EXPECT_EQ(out.packets.buffers[i].data(), data[i]);
}

}  // namespace
}  // namespace mv_formats

namespace mv_formats {
namespace {

// One message of a planned frame, with the arguments pushing it would take:
// one bool, one or more floats, or one blob.
struct PlannedMessage {
    std::string address;
    // Must not be empty, and all must be of one kind: planned() picks the plan entry from the
    // first one.
    std::vector<OscOutArg> args;
    // When the message is moved, as on growth of the list, the vector's heap bytes stay in place
    // and the argument remains valid.
    Bytes blob;  // backs a blob argument
};

// Runs one list of messages through the plan route and, for comparison, through single pushes.
// Tests change the values in the list between frames and look at what gets written.
class OscPlannedFrame : public ::testing::Test {
protected:
    std::shared_ptr<std::vector<PlannedMessage>> messages = std::make_shared<std::vector<PlannedMessage>>();
    Output out;

    void add(std::string address, std::vector<OscOutArg> args) { messages->push_back({std::move(address), std::move(args), {}}); }
    // Stores the blob first and builds the argument from the stored bytes, so it doesn't depend on
    // the parameter, which is gone after the call.
    void add_blob(std::string address, Bytes blob) {
        messages->push_back({std::move(address), {}, std::move(blob)});
        messages->back().args = {OscOutArg::from_blob(messages->back().blob)};
    }
    // The length should stay the same while owner and key do, because the plan took it when it was
    // built and is not rebuilt for a new value.
    void set_blob(size_t i, Bytes blob) {
        (*messages)[i].blob = std::move(blob);
        (*messages)[i].args = {OscOutArg::from_blob((*messages)[i].blob)};
    }

    // One frame through the plan, bound to `owner` and `key`.
    std::vector<Bytes> planned(OscFrameKind kind = OscFrameKind::Changes, uint64_t key = 0,
                               std::shared_ptr<const void> owner = nullptr) {
        // By default the list itself is the owner, so replacing the list is enough to make the
        // plan stale.
        if (!owner) owner = messages;
        return out.frame(kind, [&](OscBundleWriter& w) {
            // False means that no plan for this owner and key is in place, and it has to be
            // described now. Only addresses and shapes go in; true skips this and reuses the
            // earlier description.
            if (!w.bind_plan(owner, key)) {
                for (const auto& m : *messages) {
                    switch (m.args[0].kind()) {
                    case OscOutArg::Kind::Bool: w.plan().add_bool(m.address); break;
                    case OscOutArg::Kind::Float: w.plan().add_floats(m.address, m.args.size()); break;
                    case OscOutArg::Kind::Blob: w.plan().add_blob(m.address, m.blob.size()); break;
                    }
                }
            }
            // One flat run of words for the whole frame, to be filled in the order in which the
            // messages were added to the plan.
            auto words = w.plan_values();
            ASSERT_EQ(words.size(), w.plan().words());
            size_t at = 0;
            for (const auto& m : *messages) {
                for (const auto& a : m.args) {
                    switch (a.kind()) {
                    case OscOutArg::Kind::Bool: words[at++] = osc_bool_word(a.as_bool()); break;
                    case OscOutArg::Kind::Float: words[at++] = osc_float_word(a.as_float()); break;
                    case OscOutArg::Kind::Blob: {
                        // Clears the last word before the copy, so the bytes behind a blob that
                        // doesn't fill it are zero rather than leftovers. An empty blob has no
                        // words, and without the check this would overwrite the value before it.
                        const size_t n = osc_blob_words(m.blob.size());
                        if (n) words[at + n - 1] = 0;
                        // An empty vector may have a null data pointer, which memcpy must not be
                        // given even for zero bytes.
                        if (!m.blob.empty()) std::memcpy(&words[at], m.blob.data(), m.blob.size());
                        at += n;
                        break;
                    }
                    }
                }
            }
            // Catches a value loop that has drifted from the shapes in the plan before anything is
            // written.
            ASSERT_EQ(at, words.size());
            // Comes last, when every word is set: this step compares with the previous frame and
            // writes the packets.
            w.write_plan();
        });
    }

    // The same messages pushed one by one into a separate output.
    std::vector<Bytes> pushed() {
        Output other;
        return other.frame(OscFrameKind::Forced, [&](OscBundleWriter& w) {
            for (const auto& m : *messages) w.push_message(m.address, m.args);
        });
    }

    // Lists the written addresses in packet order, so a test can state exactly which messages went
    // out.
    static std::vector<std::string> addresses(const std::vector<Bytes>& packets) {
        std::vector<std::string> out;
        for (const auto& p : packets) {
            auto d = decode_osc_packet(p);
            EXPECT_TRUE(d.ok());
            if (!d.ok()) continue;
            for (const auto& m : d.value().packet.bundle().content) out.push_back(m.message().address);
        }
        return out;
    }
};

TEST_F(OscPlannedFrame, AnEmptyPlanWritesNothingFrameAfterFrame) {
    // An avatar that drives no parameter binds a plan of no messages; its
    // frames hold nothing, forced or not, and copy no values.
    EXPECT_TRUE(addresses(planned(OscFrameKind::Forced)).empty());
    // The first frame has described the empty plan; these two come back to it with nothing to
    // compare.
    EXPECT_TRUE(addresses(planned()).empty());
    EXPECT_TRUE(addresses(planned()).empty());
}

TEST_F(OscPlannedFrame, WritesTheBytesOfTheSameMessagesPushed) {
    // Every address length modulo 4, every value shape, over several packets.
    for (int i = 0; i < 60; ++i) {
        // Zero to eight letters after "/p" give lengths 2 to 10, which covers each remainder
        // modulo 4 and so each amount of padding.
        const std::string address = "/p" + std::string(static_cast<size_t>(i % 9), 'a' + static_cast<char>(i % 26));
        switch (i % 6) {
        case 0: add(address, {OscOutArg::from_bool(true)}); break;
        case 1: add(address, {OscOutArg::from_bool(false)}); break;
        case 2: add(address, {OscOutArg::from_float(static_cast<float>(i) / 7.0f)}); break;
        case 3:
            add(address, {OscOutArg::from_float(-0.0f), OscOutArg::from_float(45.0f), OscOutArg::from_float(-1e30f),
                          OscOutArg::from_float(0.5f)});
            break;
        // Blobs of 100 to 104 bytes, so the last word is filled to each possible degree: i = 4
        // gives 104 and i = 10 gives 100.
        case 4: {
            Bytes blob(static_cast<size_t>(i % 5) + 100);
            for (size_t b = 0; b < blob.size(); ++b) blob[b] = static_cast<uint8_t>(b * 7 + 1);
            add_blob(address, std::move(blob));
            break;
        }
        // The index is odd in this case, so these blobs have one or three bytes: i = 5 gives 1 and
        // i = 11 gives 3.
        case 5: add_blob(address, Bytes(static_cast<size_t>(i % 4), 0xEE)); break;
        }
    }
    const auto want = pushed();
    ASSERT_GT(want.size(), 1u);
    // Nothing has been recorded yet, so even a frame of changes holds every message. Comparing
    // whole packets also checks that both routes split at the same places.
    EXPECT_EQ(planned(OscFrameKind::Changes), want);
    // The values are the same as a moment ago, so this passes only if a forced frame ignores the
    // comparison.
    EXPECT_EQ(planned(OscFrameKind::Forced), want);
}

TEST_F(OscPlannedFrame, WritesOnlyTheMessagesWhoseValueChanged) {
    add("/a", {OscOutArg::from_float(0.0f)});
    add("/b", {OscOutArg::from_bool(false)});
    add("/c", {OscOutArg::from_float(1.0f), OscOutArg::from_float(2.0f)});
    add_blob("/d", {1, 2, 3, 4, 5});
    add("/e", {OscOutArg::from_float(0.5f)});
    using Names = std::vector<std::string>;
    EXPECT_EQ(addresses(planned()), (Names{"/a", "/b", "/c", "/d", "/e"}));
    // The first frame has recorded all five values, which is the starting point for the cases
    // below.
    EXPECT_TRUE(planned().empty());

    struct Case {
        const char* what;
        std::function<void()> change;
        Names written;
    };
    // The changes add up, each starting from the values the previous case left: /a goes from 0.0
    // to -0.0 and later to 0.25. A message is written whole even if only one of its floats or
    // bytes differs.
    const Case cases[] = {
        {"the sign of zero", [&] { (*messages)[0].args = {OscOutArg::from_float(-0.0f)}; }, {"/a"}},
        {"a bool", [&] { (*messages)[1].args = {OscOutArg::from_bool(true)}; }, {"/b"}},
        {"the second float of two",
         [&] { (*messages)[2].args = {OscOutArg::from_float(1.0f), OscOutArg::from_float(2.5f)}; }, {"/c"}},
        {"the last byte of a blob", [&] { set_blob(3, {1, 2, 3, 4, 6}); }, {"/d"}},
        {"two apart",
         [&] {
             (*messages)[0].args = {OscOutArg::from_float(0.25f)};
             (*messages)[4].args = {OscOutArg::from_float(0.75f)};
         },
         {"/a", "/e"}},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(addresses(planned()), c.written) << c.what;
        // The repeat shows that the changed value was recorded, not just written.
        EXPECT_TRUE(planned().empty()) << c.what;
    }
    // Five messages come out although no value has changed since the last frame.
    EXPECT_EQ(addresses(planned(OscFrameKind::Forced)).size(), 5u);
    EXPECT_TRUE(planned().empty());
}

TEST_F(OscPlannedFrame, ANewOwnerOrKeyOrAFrameWithoutThePlanWritesEverythingOnce) {
    add("/a", {OscOutArg::from_float(1.0f)});
    add("/b", {OscOutArg::from_bool(true)});
    planned();
    ASSERT_TRUE(planned().empty());
    // A planned message counts as one slot, like a pushed one.
    EXPECT_EQ(out.slots.size(), 2u);

    // The owner and values are as before; a different key alone is enough to drop the recorded
    // frame.
    EXPECT_EQ(addresses(planned(OscFrameKind::Changes, 7)).size(), 2u) << "another key";
    EXPECT_TRUE(planned(OscFrameKind::Changes, 7).empty());

    std::weak_ptr<std::vector<PlannedMessage>> old = messages;
    // Equal contents in a new object. The plan now holds the last reference to the old list, and
    // binding the new owner releases it.
    messages = std::make_shared<std::vector<PlannedMessage>>(*messages);
    EXPECT_FALSE(old.expired()) << "the plan keeps its owner alive, so no new owner can take its place";
    EXPECT_EQ(addresses(planned(OscFrameKind::Changes, 7)).size(), 2u) << "another owner";
    EXPECT_TRUE(old.expired());

    // A frame that doesn't bind the plan breaks the comparison, so the next planned frame can't
    // rely on what was sent before it.
    EXPECT_TRUE(out.frame(OscFrameKind::Changes, [](OscBundleWriter&) {}).empty());
    EXPECT_EQ(addresses(planned(OscFrameKind::Changes, 7)).size(), 2u) << "after a frame without the plan";

    // Clearing the slots also forgets the planned values, so the next frame writes everything
    // again.
    out.slots.clear();
    EXPECT_EQ(out.slots.size(), 0u);
    EXPECT_EQ(addresses(planned(OscFrameKind::Changes, 7)).size(), 2u) << "after clearing the slots";
    EXPECT_TRUE(planned(OscFrameKind::Changes, 7).empty());
}

// extend(n) adds n bytes at the end and returns where to write them. With capacity 8, 6 + 2 fits
// exactly, and 5 more need at least 13, which makes it grow.
TEST(OscPacketBuffer, GrowsPastItsCapacityKeepingItsBytes) {
    OscPacketBuffer buffer(8);
    std::memcpy(buffer.extend(6), "abcdef", 6);
    // Valid to compare only until the buffer grows, as growth may move the bytes.
    const uint8_t* before = buffer.data();
    std::memcpy(buffer.extend(2), "gh", 2);
    EXPECT_EQ(buffer.data(), before) << "within the capacity nothing moves";
    std::memcpy(buffer.extend(5), "ijklm", 5);
    EXPECT_GE(buffer.capacity(), 13u);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "abcdefghijklm");
    // Clearing drops the contents but keeps the memory, which is what lets later frames avoid
    // allocating.
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_GE(buffer.capacity(), 13u);
}

}  // namespace
}  // namespace mv_formats

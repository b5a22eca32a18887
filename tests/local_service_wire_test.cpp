// The local service's frame reader over bytes, without a socket: what a
// client may send it, including what it must survive.

#include <gtest/gtest.h>

#include "peers/line_server.h"
#include "wire.h"

namespace {

using nuvra_test::batch_frame;
using nuvra_test::line_frame;
using nuvra_test::line_frame_with_length;
using nuvra_test::text_frame;

struct ReaderCase {
    const char* name;
    std::string bytes;
    std::vector<std::string> texts;
    bool failed;
};

// Everything the reader takes from bytes fed at once.
std::vector<std::string> take_all(local_service::FrameReader& reader, const std::string& bytes) {
    reader.feed(bytes.data(), bytes.size());
    std::vector<std::string> texts;
    std::string text;
    // The loop stops only when next() gives no text and more() reports nothing pending, since
    // next() can return false while whole frames remain buffered.
    for (;;) {
        if (reader.next(&text)) texts.push_back(text);
        else if (!reader.more()) break;
    }
    return texts;
}

// Wraps one text frame in depth layers of 0x82 frames, so depth 0 returns the bare text frame and
// depth 3 gives four frames in all.
std::string nested_batches(int depth) {
    std::string frame = text_frame(0x80, "deep");
    for (int i = 0; i < depth; ++i) frame = line_frame(0x82, frame);
    return frame;
}

TEST(LocalServiceFrameReader, CutsWhatClientsSend) {
    // 3 MiB of 'x', doubled to 6 MiB before deflating in the last case, where the reader is
    // expected to yield one empty text rather than fail.
    std::string big(3u << 20, 'x');
    for (const auto& rc : std::vector<ReaderCase>{
             {"plain and deflated", text_frame(0x80, "a b") + text_frame(0x81, "c"), {"a b", "c"}, false},
             {"flags 0", line_frame(0x00, "zero"), {"zero"}, false},
             {"batch", batch_frame(0x83, {text_frame(0x80, "1"), text_frame(0x81, "2")}), {"1", "2"}, false},
             {"batch cut short keeps the whole frames",
              batch_frame(0x82, {text_frame(0x80, "1"), text_frame(0x80, "2")}, 1) + text_frame(0x80, "after"),
              {"1", "after"},
              false},
             {"body that does not inflate", line_frame(0x81, "nope"), {""}, false},
             {"nesting a client would use", nested_batches(3), {"deep"}, false},
             {"nesting beyond any use is dropped", nested_batches(5000), {}, false},
             {"half a frame waits", text_frame(0x80, "whole") + text_frame(0x80, "half").substr(0, 6), {"whole"}, false},
             {"length below the header", line_frame_with_length(0x80, 3, "") + text_frame(0x80, "x"), {}, true},
             {"deflated text too large", line_frame(0x81, nuvra_test::deflate_bytes(big + big)), {""}, false},
         }) {
        // Each case gets a fresh reader, because a failed reader stays failed and would spoil
        // every later case.
        local_service::FrameReader reader;
        EXPECT_EQ(take_all(reader, rc.bytes), rc.texts) << rc.name;
        EXPECT_EQ(reader.failed(), rc.failed) << rc.name;
    }
}

TEST(LocalServiceFrameReader, FramesWithoutTextsEndACallEarlyAndLeaveNothingBehind) {
    // Frames that hold no text, as many as one frame carries, before one that does.
    std::string empty_batches;
    // Repeats the empty 0x82 frame until at least 4 MiB accumulate; all of them then go inside one
    // outer frame along with the text.
    for (const std::string empty = line_frame(0x82, ""); empty_batches.size() < (4u << 20);) empty_batches += empty;
    local_service::FrameReader reader;
    std::string bytes = line_frame(0x82, empty_batches + text_frame(0x80, "after"));
    reader.feed(bytes.data(), bytes.size());
    std::string text;
    // Counts next() calls; every call that returns false must still report more(), or the
    // assertion names the call that stopped early.
    int calls = 1;
    for (; !reader.next(&text); ++calls) ASSERT_TRUE(reader.more()) << "call " << calls;
    EXPECT_EQ(text, "after");
    EXPECT_GT(calls, 1);
    EXPECT_FALSE(reader.more());
}

TEST(LocalServiceFrameReader, StaysFailedAndFollowsTheClientsCompression) {
    local_service::FrameReader reader;
    std::string frame = text_frame(0x81, "line_ping:1");
    // Five bytes are only part of the frame, so nothing comes out until the rest arrives; the
    // reader keeps partial bytes across feeds.
    EXPECT_TRUE(take_all(reader, frame.substr(0, 5)).empty());
    EXPECT_EQ(take_all(reader, frame.substr(5)), std::vector<std::string>{"line_ping:1"});
    EXPECT_TRUE(reader.last_compressed());
    take_all(reader, text_frame(0x80, "plain"));
    EXPECT_FALSE(reader.last_compressed());
    // A declared length of 1 is below the header size, which marks the reader failed; the later
    // valid frame then yields nothing.
    take_all(reader, line_frame_with_length(0x80, 1, ""));
    EXPECT_TRUE(reader.failed());
    EXPECT_TRUE(take_all(reader, text_frame(0x80, "later")).empty());
}

}  // namespace

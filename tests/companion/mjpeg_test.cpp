// Cutting ffmpeg's JPEG stream into frames, the multipart parts made of them, and a viewer's
// pace against the frame channel.
#include <random>

#include <gtest/gtest.h>

#include "companion/camera/mjpeg.h"
#include "companion/camera/mjpeg_cutter.h"

namespace quor::companion {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kSoi = "\xFF\xD8", kEoi = "\xFF\xD9";

std::string jpeg(const std::string& inner) { return kSoi + inner + kEoi; }

// What a fresh cutter made of a list of reads. The counts are cumulative, so {0, 0, 1} says that
// the first frame came out with the third read and not earlier.
struct Cut {
    std::vector<std::string> frames;
    std::vector<std::size_t> frames_after_read;  // frames seen once each read was fed
    std::size_t left = 0;
};

Cut cut(const std::vector<std::string>& reads) {
    FrameCutter c;
    Cut out;
    for (const auto& r : reads) {
        // Copies the bytes out from behind the frame pointer, so the tables compare content and
        // not addresses.
        for (const auto& f : c.feed(r).frames) out.frames.push_back(*f);
        out.frames_after_read.push_back(out.frames.size());
    }
    out.left = c.buffered();
    return out;
}

TEST(FrameCutter, CutsFramesAsTheyComplete) {
    // The s suffix keeps the zero byte, where a plain literal would stop. 0xFF followed by 0x00 is
    // no end marker, so the second frame must come out whole.
    const std::string a = jpeg("frame-a"), b = jpeg("second\xFF\x00 frame"s);
    struct Case {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> frames;
        std::vector<std::size_t> frames_after_read;
        std::size_t left;
    };
    // The expected leftovers count bytes: "abc" and an end marker are 5, a start marker and "part"
    // are 6, and "tail" is 4. Where a marker byte is followed by text, the literal is broken in
    // two, because "\xD8body" would take the b as one more hex digit.
    const std::vector<Case> cases = {
        {"junk then two frames in one read", {"\x01\x02" + a + b}, {a, b}, {2}, 0},
        {"a frame split over several reads", {a.substr(0, 3), a.substr(3, 4), a.substr(7)}, {a}, {0, 0, 1}, 0},
        {"the smallest frame", {kSoi + kEoi}, {kSoi + kEoi}, {1}, 0},
        {"a start marker with fewer than two bytes after it waits", {kSoi + "\xFF", "\xD9"}, {kSoi + kEoi}, {0, 1}, 0},
        {"an early end marker cuts the frame; the rest is junk before the next",
         {kSoi + "ab" + kEoi + "cd" + kEoi + a},
         {kSoi + "ab" + kEoi, a},
         {2},
         0},
        {"markers split between reads",
         {"junk\xFF",
          "\xD8"
          "body\xFF",
          "\xD9"
          "tail"},
         {jpeg("body")},
         {0, 0, 1},
         4},
        {"no start marker: the bytes stay", {"abc" + kEoi}, {}, {0}, 5},
        {"a partial frame stays buffered", {a + kSoi + "part"}, {a}, {1}, 6},
    };
    for (const auto& c : cases) {
        Cut got = cut(c.reads);
        EXPECT_EQ(got.frames, c.frames) << c.name;
        EXPECT_EQ(got.frames_after_read, c.frames_after_read) << c.name;
        EXPECT_EQ(got.left, c.left) << c.name;
    }
}

TEST(FrameCutter, EmptiesTheBufferOnlyOncePastTenMebibytes) {
    FrameCutter c;
    // One mebibyte without any marker, so no frame can be cut and the buffer only grows: ten
    // chunks make 10,485,760 bytes.
    const std::string chunk(1'048'576, 'x');
    for (int i = 0; i < 10; ++i) {
        auto fed = c.feed(chunk);
        EXPECT_FALSE(fed.overflow_mib);
    }
    EXPECT_EQ(c.buffered(), FrameCutter::kLimit) << "exactly the limit stays";
    // One byte more gives 10,485,761, which is past the limit. The whole buffer goes, the new byte
    // included, and the size is reported in whole mebibytes, hence 10.
    auto fed = c.feed("y");
    ASSERT_TRUE(fed.overflow_mib);
    EXPECT_EQ(*fed.overflow_mib, 10u);
    EXPECT_EQ(c.buffered(), 0u);
    // Reading goes on: the next frame is cut as usual.
    EXPECT_EQ(c.feed(jpeg("after")).frames.size(), 1u);
}

// The plain reading of the cutting rule, rescanning from the front after every read.
std::vector<std::string> reference_cut(const std::vector<std::string>& reads) {
    std::vector<std::string> frames;
    std::string buf;
    for (const auto& r : reads) {
        buf += r;
        // Tested before any cutting, so a read that takes the buffer past the limit loses even the
        // complete frames in it.
        if (buf.size() > FrameCutter::kLimit) {
            buf.clear();
            continue;
        }
        while (buf.size() >= 2) {
            std::size_t s = buf.find(kSoi);
            // The shortest frame is four bytes, so with fewer than two after the start marker no
            // end marker can have arrived yet.
            if (s == std::string::npos || buf.size() < s + 4) break;
            std::size_t e = buf.find(kEoi, s + 2);
            if (e == std::string::npos) break;
            // With "ab", a start marker, "x", an end marker and "cd" in the buffer, s is 2 and e
            // is 5: the frame is the 5 bytes from 2, and erasing 7 drops the junk before it and
            // leaves "cd".
            frames.push_back(buf.substr(s, e + 2 - s));
            buf.erase(0, e + 2);
        }
    }
    return frames;
}

// The cutter resumes its marker searches where the last read left them; however the stream is
// split, it must cut exactly what the plain rule cuts.
TEST(FrameCutter, AgreesWithThePlainRuleWhateverTheReadSizes) {
    // The fixed seed makes a failing round repeat. Plain remainders are used because the standard
    // fixes the generator's numbers but not those of its distributions.
    std::mt19937 rng(1234);
    // Three of the five bytes belong to markers, so whole, broken and adjoining markers turn up
    // often even in streams of at most 30 bytes.
    const char alphabet[] = {'\xFF', '\xD8', '\xD9', 'a', '\x00'};
    for (int round = 0; round < 300; ++round) {
        std::string stream;
        const int pieces = 1 + int(rng() % 30);
        for (int i = 0; i < pieces; ++i) stream.push_back(alphabet[rng() % sizeof alphabet]);
        std::vector<std::string> reads;
        for (std::size_t at = 0; at < stream.size();) {
            // Reads of 1 to 6 bytes put many splits inside a marker. The last one may ask for more
            // than is left; substr shortens it and the loop ends.
            const std::size_t n = 1 + rng() % 6;
            reads.push_back(stream.substr(at, n));
            at += n;
        }
        EXPECT_EQ(cut(reads).frames, reference_cut(reads)) << "round " << round;
    }
}

TEST(MultipartPart, HeaderLinesThenTheJpegThenCrLf) {
    const std::string frame = jpeg(std::string(1230, 'j'));
    ASSERT_EQ(frame.size(), 1234u);
    EXPECT_EQ(frame_to_multipart_part(frame),
              "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1234\r\n\r\n" + frame + "\r\n");
    // The first 51 characters are the fixed header text: 9 for the boundary line, 26 for the type
    // line and 16 for "Content-Length: ". The length given for an empty frame is left unchecked.
    EXPECT_EQ(frame_to_multipart_part("").substr(0, 51), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: ");
}

Frame numbered(int i) { return std::make_shared<const std::string>(jpeg(std::to_string(i))); }

// Joins a piece in sending order: head, shared frame, tail. A piece without a shared frame adds
// nothing in the middle.
std::string bytes_of(const http::Piece& p) { return p.head + (p.shared ? *p.shared : "") + p.tail; }

TEST(MjpegStream, PartsShareTheFrameAndALaggingViewerSkipsToTheOldestKept) {
    auto [tx, rx0] = broadcast::channel<Frame>(kFrameSlots);
    MjpegStream viewer(tx.subscribe());
    EXPECT_FALSE(viewer.poll());
    // Nobody reads during the 70 sends, so the oldest are overwritten. Frame 6 being the first one
    // left means that 64 are kept.
    for (int i = 0; i < 70; ++i) tx.send(numbered(i));
    auto first = viewer.poll();
    ASSERT_TRUE(first);
    EXPECT_EQ(bytes_of(*first), frame_to_multipart_part(jpeg("6"))) << "frames 0..5 were overwritten";
    // The frame "6" is 5 bytes with its markers. The head holds the header lines alone, so the
    // frame's bytes are not copied into it.
    EXPECT_EQ(first->head, part_head(5));
    auto second = viewer.poll();
    ASSERT_TRUE(second);
    EXPECT_EQ(bytes_of(*second), frame_to_multipart_part(jpeg("7")));
}

TEST(MjpegStream, PullDeliversOncePerPullNowOrWithTheNextFrame) {
    auto [tx, rx0] = broadcast::channel<Frame>(kFrameSlots);
    auto viewer = std::make_shared<MjpegStream>(tx.subscribe());
    std::vector<std::optional<http::Piece>> got;
    auto deliver = [&](std::optional<http::Piece> p) { got.push_back(std::move(p)); };

    tx.send(numbered(1));
    viewer->pull(deliver);
    ASSERT_EQ(got.size(), 1u) << "a waiting frame is delivered inside the pull";
    // No frame is waiting now, so this pull stays open until the next send.
    viewer->pull(deliver);
    EXPECT_EQ(got.size(), 1u);
    tx.send(numbered(2));
    // Frame 2 used up the open pull, so frame 3 waits in the channel for the pull below.
    tx.send(numbered(3));
    ASSERT_EQ(got.size(), 2u) << "one delivery per pull, from the sending thread";
    EXPECT_EQ(bytes_of(*got[1]), frame_to_multipart_part(jpeg("2")));
    viewer->pull(deliver);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(bytes_of(*got[2]), frame_to_multipart_part(jpeg("3")));

    viewer->pull(deliver);
    // The pull above is still open here, and cancel has to drop it, or frame 4 would be delivered.
    viewer->cancel();
    tx.send(numbered(4));
    EXPECT_EQ(got.size(), 3u) << "nothing is delivered after cancel";
}

// A viewer whose client went away while no frames come must not stay subscribed: its pending
// wait holds the stream only weakly.
TEST(MjpegStream, AWaitingViewerIsReleasedWhenItsOwnerDropsIt) {
    auto [tx, rx0] = broadcast::channel<Frame>(kFrameSlots);
    auto viewer = std::make_shared<MjpegStream>(tx.subscribe());
    int delivered = 0;
    viewer->pull([&](std::optional<http::Piece>) { ++delivered; });
    // The two receivers are rx0 and the viewer's own.
    EXPECT_EQ(tx.receiver_count(), 2u);
    // Drops the only owner while a pull is open. The count must fall at once, without a send to
    // wake the wait.
    viewer.reset();
    EXPECT_EQ(tx.receiver_count(), 1u);
    tx.send(numbered(5));
    EXPECT_EQ(delivered, 0);
}

}  // namespace
}  // namespace quor::companion

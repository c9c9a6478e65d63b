#include "random_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

using kalvento::tool::randomAlphanumeric;

// Hands out BYTES in order, then zeros.
kalvento::tool::ByteSource scripted(std::vector<unsigned char> bytes) {
    return [bytes = std::move(bytes), at = std::size_t{0}](std::span<unsigned char> out) mutable {
        for (unsigned char& byte : out)
            byte = at < bytes.size() ? bytes[at++] : 0;
    };
}

TEST(ToolRandomText, EveryCharacterIsEquallyLikely) {
    // Each byte value once: the 248 kept ones must hit all 62 characters 4 times each.
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);
    const std::string text = randomAlphanumeric(248, scripted(all));
    std::map<char, int> counts;
    for (char c : text)
        ++counts[c];
    EXPECT_EQ(counts.size(), 62u);
    for (const auto& [c, n] : counts)
        EXPECT_EQ(n, 4) << c;
}

TEST(ToolRandomText, BytesThatWouldBiasAreDrawnAgain) {
    EXPECT_EQ(randomAlphanumeric(4, scripted({255, 248, 0, 61, 250, 62, 247})), "A9A9");
    // A whole draw of rejected bytes is not the end: the next draw supplies the text.
    std::vector<unsigned char> bytes(64, 252);
    bytes.push_back(27);
    EXPECT_EQ(randomAlphanumeric(1, scripted(bytes)), "b");
}

} // namespace

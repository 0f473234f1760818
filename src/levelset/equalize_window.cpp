/*
 * Equalizes the histogram of a square window in place, leaving the pixels outside it unchanged.
 * One pass finds the maximum, a second cleans and counts the window's levels, and a third maps
 * each level to its cumulative share times the scale. The counting pass must finish first, since
 * the shares need every count.
 */
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "levelset/stages.hpp"
#include "levelset/window_check.hpp"

namespace qelto {

namespace {
constexpr std::int32_t level_cap = 200;
}

void equalize_window(IntGrid& image, int rows, int cols, int top, int left, int span) {
    detail::check_shape("equalize_window", "image", image, rows, cols);
    detail::check_window("equalize_window", rows, cols, top, left, span, 0);

    std::int32_t max_level = image(0, 0);
    for (int i = 0; i < rows; ++i) {
        const std::int32_t* row = image.row(i);
        for (int j = 0; j < cols; ++j) max_level = std::max(max_level, row[j]);
    }
    if (max_level < 0) {
        throw std::invalid_argument("level_set: the image's largest rounded grey value is " +
                                    std::to_string(max_level) + "; grey values must be >= 0");
    }
    // The maximum covers the whole image, so a bright pixel outside the window also switches the
    // cap on.
    const bool capped = max_level > level_cap;
    const std::int32_t top_level = capped ? level_cap : max_level;
    const double scale = capped ? 200.0 : static_cast<double>(max_level);

    // Counts and sums are wide so that no window, however large, overflows them.
    std::vector<std::int64_t> counts(static_cast<std::size_t>(top_level) + 1, 0);
    for (int i = top; i <= top + span; ++i) {
        std::int32_t* row = image.row(i);
        for (int j = left; j <= left + span; ++j) {
            // Levels above the cap become 0, not 200; with negatives rejected below, every level
            // then indexes counts within 0..top_level.
            if (capped && row[j] > level_cap) row[j] = 0;
            if (row[j] < 0) {
                throw std::invalid_argument("level_set: rounded grey value " + std::to_string(row[j]) +
                                            " at row " + std::to_string(i) + ", column " + std::to_string(j) +
                                            " inside the window; grey values must be >= 0");
            }
            ++counts[static_cast<std::size_t>(row[j])];
        }
    }

    const std::int64_t side = static_cast<std::int64_t>(span) + 1;
    const float total = static_cast<float>(side * side);
    std::vector<double> cdf(counts.size());
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < counts.size(); ++k) {
        sum += counts[k];
        cdf[k] = static_cast<double>(static_cast<float>(sum) / total);
    }

    for (int i = top; i <= top + span; ++i) {
        std::int32_t* row = image.row(i);
        for (int j = left; j <= left + span; ++j) {
            // Rounding up example: a window of 0, 0, 1, 4 with image maximum 4 has shares 0.5,
            // 0.75 and 1 for those levels, so it becomes 2, 2, 3, 4.
            row[j] = ceil_to_int(cdf[static_cast<std::size_t>(row[j])] * scale);
        }
    }
}

}  // namespace qelto

#include "optflow/flow_box.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qelto {

namespace {

constexpr float box_margin = 15.0f;

std::string image_size(int rows, int cols) {
    return std::to_string(rows) + " x " + std::to_string(cols) + " image";
}

std::string float_text(float value) {
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}

// The whole part of a single-precision value as an int, if it has one that fits.
bool truncate_fits(float value, int& out) {
    const double whole = std::trunc(static_cast<double>(value));  // NaN and infinities fail below
    if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) return false;
    out = static_cast<int>(whole);
    return true;
}

}  // namespace

FlowBox place_flow_box(float radius, int center_row, int center_col, int rows, int cols) {
    const std::string where = "(radius " + float_text(radius) + ", centre (" + std::to_string(center_row) +
                              ", " + std::to_string(center_col) + "))";
    if (!std::isfinite(radius)) {
        throw std::invalid_argument("optf: the flow box radius must be finite " + where + "; the image is " +
                                    std::to_string(rows) + " x " + std::to_string(cols));
    }
    // Single precision throughout, as the box has always been placed.
    const float top = (static_cast<float>(center_row) - radius) - box_margin;
    const float left = (static_cast<float>(center_col) - radius) - box_margin;
    const float extent = (radius + box_margin) + (radius + box_margin);
    FlowBox box{};
    if (!truncate_fits(top, box.row0) || !truncate_fits(left, box.col0) || !truncate_fits(extent, box.size)) {
        throw std::invalid_argument("optf: the flow box " + where + " has a corner (" + float_text(top) + ", " +
                                    float_text(left) + ") or size " + float_text(extent) +
                                    " that does not fit a 32-bit int; the " + image_size(rows, cols) +
                                    " spans rows 0.." + std::to_string(rows - 1) + " and columns 0.." +
                                    std::to_string(cols - 1));
    }
    try {
        check_flow_box(box, rows, cols);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string(error.what()) + " " + where);
    }
    return box;
}

void check_flow_box(const FlowBox& box, int rows, int cols) {
    const std::int64_t last_row = static_cast<std::int64_t>(box.row0) + box.size;
    const std::int64_t last_col = static_cast<std::int64_t>(box.col0) + box.size;
    const std::string span = "the flow box rows " + std::to_string(box.row0) + ".." + std::to_string(last_row) +
                             ", columns " + std::to_string(box.col0) + ".." + std::to_string(last_col);
    if (box.size < 0) {
        throw std::invalid_argument("optf: " + span + " has a negative size " + std::to_string(box.size) +
                                    " for the " + image_size(rows, cols));
    }
    if (box.row0 < 0 || last_row > static_cast<std::int64_t>(rows) - 1 || box.col0 < 0 ||
        last_col > static_cast<std::int64_t>(cols) - 1) {
        throw std::invalid_argument("optf: " + span + " does not lie inside the " + image_size(rows, cols) +
                                    " (rows 0.." + std::to_string(static_cast<std::int64_t>(rows) - 1) +
                                    ", columns 0.." + std::to_string(static_cast<std::int64_t>(cols) - 1) + ")");
    }
}

}  // namespace qelto

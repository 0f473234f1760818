/*
 * Turns a float radius and an integer centre into a box of whole cells, and refuses one that
 * leaves the image. place_flow_box rejects a non-finite radius, takes the square from
 * place_square, truncates its corner and side to ints and hands the result to check_flow_box. That
 * check works on ints alone, so a caller with a ready box can use it directly. Failures surface as
 * std::invalid_argument with the numbers involved in the text.
 */
#include "optflow/flow_box.hpp"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "grid/placement.hpp"

namespace qelto {

namespace {

std::string image_size(int rows, int cols) {
    return std::to_string(rows) + " x " + std::to_string(cols) + " image";
}

// Nine significant digits are enough to tell any two floats apart, so a value just past a limit
// shows as such.
std::string float_text(float value) {
    std::ostringstream text;
    text.precision(9);
    text << value;
    return text.str();
}

}  // namespace

FlowBox place_flow_box(float radius, int center_row, int center_col, int rows, int cols) {
    const std::string where = "(radius " + float_text(radius) + ", centre (" + std::to_string(center_row) +
                              ", " + std::to_string(center_col) + "))";
    if (!std::isfinite(radius)) {
        throw std::invalid_argument("optf: the flow box radius must be finite " + where + "; the image is " +
                                    std::to_string(rows) + " x " + std::to_string(cols));
    }
    const SquarePlacement square = place_square(radius, center_row, center_col);
    FlowBox box{};
    // The || stops at the first value that does not fit, so box may be half filled in the error
    // branch, which therefore prints the square's floats.
    if (!truncate_fits(square.top, box.row0) || !truncate_fits(square.left, box.col0) ||
        !truncate_fits(square.span, box.size)) {
        throw std::invalid_argument("optf: the flow box " + where + " has a corner (" + float_text(square.top) +
                                    ", " + float_text(square.left) + ") or size " + float_text(square.span) +
                                    " that does not fit a 32-bit int; the " + image_size(rows, cols) +
                                    " spans rows 0.." + std::to_string(rows - 1) + " and columns 0.." +
                                    std::to_string(cols - 1));
    }
    // check_flow_box knows no radius or centre, so they are appended here.
    try {
        check_flow_box(box, rows, cols);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string(error.what()) + " " + where);
    }
    return box;
}

void check_flow_box(const FlowBox& box, int rows, int cols) {
    // Summed in 64 bits: row0 2147483647 with size 1 gives 2147483648, which would overflow an
    // int.
    const std::int64_t last_row = static_cast<std::int64_t>(box.row0) + box.size;
    const std::int64_t last_col = static_cast<std::int64_t>(box.col0) + box.size;
    const std::string span = "the flow box rows " + std::to_string(box.row0) + ".." + std::to_string(last_row) +
                             ", columns " + std::to_string(box.col0) + ".." + std::to_string(last_col);
    // Tested before the bounds, which a negative size can pass: row0 5 and size -2 end at row 3,
    // inside 10 rows.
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

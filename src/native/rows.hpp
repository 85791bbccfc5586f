// Row selection shared by the dataset loader and the steps that work per
// segment (segment fitting, repair): the rows a segment mask selects as
// positions, and copying rows out of plain numpy arrays in C++. Anything that
// does not qualify (other array types, object arrays, out-of-range positions)
// is left to the callers' numpy expressions, so both paths give the same rows,
// dtypes and errors.
#pragma once

#include "py/arrays.hpp"
#include "py/binding.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kernels/resample.hpp"

namespace vorn {

using Positions = std::vector<std::int64_t>;

// The positions as a new int64 array.
py::object int_array(const Positions& p);

// Copies the elements of an int64 span to `out`.
void copy_int64(const kernels::Span& span, std::int64_t* out);

// The values of a plain 1-D int64 array.
std::optional<Positions> int64_values(py::handle array);

// rows[local[i]] for every i, when every local position lies in [0, rows.size()).
std::optional<Positions> compose(const Positions& rows, const Positions& local);

// A plain 1-D or 2-D array without object references, viewed as rows of bytes.
std::optional<kernels::RowBlock> row_block(py::handle x);

// x[concatenate(parts)] as a new array, when x qualifies and every position is
// in range; an empty object otherwise (numpy's own indexing then raises in the
// caller's fallback).
py::object gather_parts(py::handle x, const std::vector<const Positions*>& parts);

// x[positions], or an empty object as gather_parts.
py::object gather(py::handle x, const Positions& positions);

// x[positions][:, columns] of a 2-D x as a new (rows, columns) array, or
// x[positions, columns[0]] as a 1-D one when `flat`; an empty object when x
// does not qualify or a position or column is out of range.
py::object gather_columns(py::handle x, const Positions& positions, const Positions& columns, bool flat = false);

// The same cells when the table is given as its columns (1-D int64 or
// float64 arrays) and `dtype` is the table's (int64 or float64): each column's
// values converted to it; an empty object when they do not qualify.
py::object gather_from_columns(const std::vector<py::object>& columns, const Positions& positions, py::handle dtype,
                               bool flat = false);

// The rows a boolean mask over `rows` rows selects, when the mask is a plain
// bool array of that length.
std::optional<Positions> mask_positions(py::handle mask, std::int64_t rows);

// x[mask]; `positions` are the mask's true rows when it is a plain bool array
// of `rows` entries.
py::object select_rows(py::handle x, py::handle mask, const std::optional<Positions>& positions, std::int64_t rows);

// The training arrays of a dataset, which segments select rows of.
struct Training {
    py::object x, y, p;
};

// Whether the three arrays can be gathered natively with `rows` rows each.
bool fusable(const Training& t, std::int64_t rows);

// Tuples of Python ints for positions. One int object per value, shared by
// every tuple made here: many tuples over the same rows hold one set of ints.
class PositionTuples {
public:
    // (tuple(a), tuple(b)) for the two parts of a split of n rows: together
    // they hold each position 0 .. n - 1 once; nullopt for any other parts.
    std::optional<std::pair<py::tuple, py::tuple>> parts(const Positions& a, const Positions& b);

private:
    std::vector<py::object> ints_;
};

}  // namespace vorn

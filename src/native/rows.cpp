// Row selection shared by the loader and the per-segment steps (see rows.hpp).
#include "rows.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>

#include "kernels/parallel.hpp"
#include "py/arrays.hpp"
#include "py/unlocked.hpp"

namespace vorn {

namespace kn = vorn::kernels;

// A new int64 array of p.size() elements, filled by copying the positions in order; an empty p
// gives an empty array.
py::object int_array(const Positions& p) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(p.size()));
    std::copy(p.begin(), p.end(), out.mutable_data());
    return out;
}

// A span whose stride is exactly one int64 is contiguous and is copied with a single memcpy. The
// size check keeps memcpy from being called on an empty span.
void copy_int64(const kn::Span& span, std::int64_t* out) {
    if (span.stride_bytes == sizeof(std::int64_t)) {
        if (span.size) std::memcpy(out, span.data, static_cast<size_t>(span.size) * sizeof(std::int64_t));
        return;
    }
    // Any other stride is read one element at a time from data + i * stride_bytes. For example, a
    // stride of 16 reads bytes 0, 16, 32, and so on. memcpy is used rather than a cast, so an
    // unaligned element is read without dereferencing a misaligned pointer.
    for (std::int64_t i = 0; i < span.size; ++i)
        std::memcpy(out + i, span.data + i * span.stride_bytes, sizeof(std::int64_t));
}

// Only an I64 span qualifies; another integer dtype gives nullopt rather than a converted copy.
std::optional<Positions> int64_values(py::handle array) {
    auto span = as_span(array);
    if (!span || span->dtype != kn::DType::I64) return std::nullopt;
    Positions values(static_cast<size_t>(span->size));
    copy_int64(*span, values.data());
    return values;
}

// For example, rows {4, 7, 9} with local {2, 0} gives {9, 4}, and local {3} gives nullopt. A
// single bad local position discards the whole result, so no partial mapping is ever returned.
std::optional<Positions> compose(const Positions& rows, const Positions& local) {
    const auto n = static_cast<std::int64_t>(rows.size());
    Positions out(local.size());
    for (size_t i = 0; i < local.size(); ++i) {
        const std::int64_t p = local[i];
        if (p < 0 || p >= n) return std::nullopt;
        out[i] = rows[static_cast<size_t>(p)];
    }
    return out;
}

// The block borrows the array's memory, so it is usable only while x stays alive. A 1-D array is
// viewed as a single column whose column stride is its itemsize.
std::optional<kn::RowBlock> row_block(py::handle x) {
    if (!is_ndarray(x)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() != 1 && a.ndim() != 2) return std::nullopt;
    if (truth(a.dtype().attr("hasobject"))) return std::nullopt;
    kn::RowBlock b;
    b.data = static_cast<const char*>(a.data());
    b.rows = a.shape(0);
    b.row_stride = a.strides(0);
    b.itemsize = a.itemsize();
    b.cols = a.ndim() == 2 ? a.shape(1) : 1;
    b.col_stride = a.ndim() == 2 ? a.strides(1) : b.itemsize;
    return b;
}

// Every position in every part is checked before the output is allocated, so a bad position
// returns an empty object without allocating anything. The output keeps x's dtype and, for a 2-D
// x, its column count.
py::object gather_parts(py::handle x, const std::vector<const Positions*>& parts) {
    auto block = row_block(x);
    if (!block) return py::object();
    std::int64_t n = 0;
    for (const Positions* part : parts) {
        for (std::int64_t p : *part)
            if (p < 0 || p >= block->rows) return py::object();
        n += static_cast<std::int64_t>(part->size());
    }
    py::array a = py::reinterpret_borrow<py::array>(x);
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
    if (a.ndim() == 2) shape.push_back(a.shape(1));
    py::array out(a.dtype(), shape);
    char* dst = static_cast<char*>(out.mutable_data());
    // The output is a freshly made C-ordered array, so the parts' rows lie back to back. For
    // example, parts of 3 and 2 rows with 4 columns of 8 bytes give 32-byte rows, and the second
    // part starts at byte 96.
    const std::int64_t row_bytes = block->cols * block->itemsize;
    // The grain is measured in cells (rows times columns), not in rows.
    unlocked(n * block->cols, [&](int limit) {
        for (const Positions* part : parts) {
            auto rows = static_cast<std::int64_t>(part->size());
            kn::gather_rows(*block, part->data(), rows, dst, limit);
            dst += rows * row_bytes;
        }
    });
    return out;
}

py::object gather(py::handle x, const Positions& positions) { return gather_parts(x, {&positions}); }

// x must be 2-D, and flat requires exactly one column. Positions and columns are both checked
// against the block before any output is made.
py::object gather_columns(py::handle x, const Positions& positions, const Positions& columns, bool flat) {
    auto block = row_block(x);
    if (!block || py::reinterpret_borrow<py::array>(x).ndim() != 2 || (flat && columns.size() != 1))
        return py::object();
    for (std::int64_t p : positions)
        if (p < 0 || p >= block->rows) return py::object();
    for (std::int64_t c : columns)
        if (c < 0 || c >= block->cols) return py::object();
    py::array a = py::reinterpret_borrow<py::array>(x);
    const auto n = static_cast<py::ssize_t>(positions.size());
    std::vector<py::ssize_t> shape{n};
    if (!flat) shape.push_back(static_cast<py::ssize_t>(columns.size()));
    py::array out(a.dtype(), shape);
    char* dst = static_cast<char*>(out.mutable_data());
    unlocked(n * static_cast<std::int64_t>(columns.size()), [&] {
        kn::gather_cells(*block, positions.data(), n, columns.data(), static_cast<std::int64_t>(columns.size()), dst);
    });
    return out;
}

// Each column is checked against its own length, so columns of different lengths are allowed as
// long as every position lies inside each of them.
py::object gather_from_columns(const std::vector<py::object>& columns, const Positions& positions, py::handle dtype,
                               bool flat) {
    auto to = kernel_dtype(dtype);
    if (!to || (flat && columns.size() != 1)) return py::object();
    std::vector<kn::Span> spans;
    for (const py::object& column : columns) {
        auto span = as_span(column);
        if (!span) return py::object();
        for (std::int64_t p : positions)
            if (p < 0 || p >= span->size) return py::object();
        spans.push_back(*span);
    }
    const auto n = static_cast<py::ssize_t>(positions.size());
    std::vector<py::ssize_t> shape{n};
    if (!flat) shape.push_back(static_cast<py::ssize_t>(columns.size()));
    py::array out(py::reinterpret_borrow<py::dtype>(dtype), shape);
    char* dst = static_cast<char*>(out.mutable_data());
    auto ncols = static_cast<std::int64_t>(spans.size());
    auto status = unlocked(n * ncols,
                           [&] { return kn::gather_column_cells(spans.data(), ncols, positions.data(), n, *to, dst); });
    // A kernel status other than Ok drops the filled array and returns an empty object instead.
    if (status != kn::Status::Ok) return py::object();
    return out;
}

// Only a Bool span of exactly `rows` entries qualifies. The true positions are collected without
// the lock once `rows` reaches the grain.
std::optional<Positions> mask_positions(py::handle mask, std::int64_t rows) {
    auto span = as_span(mask);
    if (!span || span->dtype != kn::DType::Bool || span->size != rows) return std::nullopt;
    return unlocked(rows, [&] { return kn::true_positions(*span); });
}

// The native gather is tried only when x is an ndarray whose first dimension has `rows` entries. A
// failed gather and every other input both fall back to x[mask].
py::object select_rows(py::handle x, py::handle mask, const std::optional<Positions>& positions, std::int64_t rows) {
    if (positions && is_ndarray(x)) {
        py::array a = py::reinterpret_borrow<py::array>(x);
        if (a.ndim() >= 1 && a.shape(0) == rows) {
            py::object selected = gather(x, *positions);
            if (selected) return selected;
        }
    }
    return getitem(x, mask);
}

// All three arrays must be blocks with the same row count `rows`; a 1-D or 2-D shape is accepted
// for each.
bool fusable(const Training& t, std::int64_t rows) {
    for (const py::object* a : {&t.x, &t.y, &t.p}) {
        auto block = row_block(*a);
        if (!block || block->rows != rows) return false;
    }
    return true;
}

// `seen` checks that a and b together form a permutation of 0 .. n-1. For example, a = {2, 0} with
// b = {1} passes. a = {0, 0} with b = {1} fails on the repeat, and a = {0} with b = {2} fails
// because 2 >= n = 2.
std::optional<std::pair<py::tuple, py::tuple>> PositionTuples::parts(const Positions& a, const Positions& b) {
    const size_t n = a.size() + b.size();
    std::vector<std::uint8_t> seen(n, 0);
    for (const Positions* part : {&a, &b}) {
        for (std::int64_t p : *part) {
            if (p < 0 || static_cast<size_t>(p) >= n || seen[static_cast<size_t>(p)]) return std::nullopt;
            seen[static_cast<size_t>(p)] = 1;
        }
    }
    while (ints_.size() < n) ints_.push_back(steal(PyLong_FromSsize_t(static_cast<Py_ssize_t>(ints_.size()))));
    // Both tuples are made before either is filled: a failure leaves no
    // tuple holding references it was not given.
    auto empty_tuple = [](const Positions& part) {
        // An empty part gets the empty tuple and is never untracked or filled.
        if (part.empty()) return py::tuple();
        py::tuple out(static_cast<py::ssize_t>(part.size()));
        // a tuple of ints holds no reference cycle: untracked, as the
        // collector itself leaves such tuples (and before the unlocked fill,
        // so no collection elsewhere reads it half filled)
        PyObject_GC_UnTrack(out.ptr());
        return out;
    };
    std::pair<py::tuple, py::tuple> out{empty_tuple(a), empty_tuple(b)};
    // Setting the slots to null means the tuple's deallocation releases nothing for pointers whose
    // references were never added.
    auto clear = [](const py::tuple& tuple, size_t count) {
        if (count) std::fill_n(&PyTuple_GET_ITEM(tuple.ptr(), 0), count, nullptr);
    };
    // Only pointers are copied (the references are added below): the slots
    // fill on the pool, the reads jumping around the ints.
    auto fill = [&](const py::tuple& tuple, const Positions& part) {
        const auto count = static_cast<std::int64_t>(part.size());
        if (count == 0) return;
        // The slots receive borrowed pointers into ints_, which the loop above has grown to at
        // least n entries.
        PyObject** items = &PyTuple_GET_ITEM(tuple.ptr(), 0);
        try {
            unlocked(count, [&](int limit) {
                kn::parallel_blocks(count, 1, limit, [&](std::int64_t first, std::int64_t end) {
                    for (std::int64_t i = first; i < end; ++i) items[i] = ints_[static_cast<size_t>(part[i])].ptr();
                });
            });
        } catch (...) {
            // A failed fill nulls all of this tuple's slots before the exception leaves.
            clear(tuple, part.size());
            throw;
        }
    };
    fill(out.first, a);
    try {
        fill(out.second, b);
    } catch (...) {
        // If the second tuple's fill fails, the first tuple's slots still hold uncounted pointers,
        // so they are nulled as well.
        clear(out.first, a.size());
        throw;
    }
    // Each int is in one of the two tuples once: its reference is added here,
    // in value order (the order of the ints in memory), not in the parts' order.
    for (size_t v = 0; v < n; ++v) Py_INCREF(ints_[v].ptr());
    return out;
}

}  // namespace vorn

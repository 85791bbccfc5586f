// The column typing and row splitting of vorn_core.utils, for the dataset
// loader (same module, same shared object: no round trip through Python).
#pragma once

#include "py/binding.hpp"

#include <array>

namespace vorn::utils {

// These read utils' module names (np, pd, train_test_split) through global():
// they run as the body of a utils function, never directly from another module.

// guess_cont_cat_col: (categorical names, continuous names) as string arrays.
py::tuple guess_cont_cat(py::handle data, py::handle names_col);

// The first ten of `values` (a list or an array) as the caller wrote them,
// ", ..." after more. Reads no module name.
std::string first_values(py::handle values);

// "the column name 'a'" or "the column names 'a', 'b'", as first_values lists
// them.
std::string column_names(py::handle names);

// For a data frame whose column labels repeat: a sentence naming the repeated
// labels and how to keep one column per name; empty when every label is unique.
// Reads no module name: any module may call it.
std::string repeated_columns(py::handle frame);

// split_dataset's three parts as integer position arrays (train, valid, test)
// for a table of n rows.
std::array<py::object, 3> split_positions(Py_ssize_t n, py::handle splits, py::handle random_seed);

// A part of split_positions as split_dataset returns it: a tuple of ints.
py::tuple positions_tuple(py::handle part);

// Whether `fn` is utils' own split_dataset (not a replacement).
bool is_split_dataset(py::handle fn);

// For another module's body calling `fn` (its global `guess_cont_cat_col` /
// `split_dataset`): utils' own function runs its C++ part directly, a
// replacement is called as a function. Split parts are then whatever it gave.
py::object guess_cont_cat_with(py::handle fn, py::handle data, py::handle names_col);
std::array<py::object, 3> split_with(py::handle fn, py::handle data, Py_ssize_t n, py::handle splits,
                                     py::handle random_seed);

}  // namespace vorn::utils

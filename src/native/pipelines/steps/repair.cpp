// Steps of the segment repair: resampling of biased, unbiased or custom
// segments, and the helpers that resample a group and build the dataset.
//
// Plain numpy arrays take native paths: the group rows and the rows a segment
// mask selects come from the kernels, and the resampled rows are copied out in
// C++. Anything else (object arrays, other array types, values the kernels
// cannot compare exactly, out-of-range positions) runs the numpy expressions
// themselves, so both paths give the same rows, dtypes and errors. The random
// draws are always numpy's generator.
#include "steps.hpp"

#include <pybind11/numpy.h>

#include "../../dataset.hpp"
#include "../../kernels/resample.hpp"
#include "../../py/arrays.hpp"
#include "../../py/unlocked.hpp"
#include "../../rows.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vorn::steps {
namespace {

namespace kn = vorn::kernels;

// ---------------------------------------------------------------- resample_group

// The four groups' rows from the kernel, when the arrays and values qualify.
std::optional<kn::GroupRows> kernel_groups(py::handle label, py::handle protected_attr, py::handle pos, py::handle neg,
                                           py::handle priv, py::handle unpriv) {
    auto sl = as_span(label), sp = as_span(protected_attr);
    if (!sl || !sp || sl->size != sp->size) return std::nullopt;
    auto s_pos = as_scalar(pos), s_neg = as_scalar(neg), s_priv = as_scalar(priv), s_unpriv = as_scalar(unpriv);
    if (!s_pos || !s_neg || !s_priv || !s_unpriv) return std::nullopt;
    if (!same_equality_everywhere(sl->dtype, *s_pos) || !same_equality_everywhere(sl->dtype, *s_neg) ||
        !same_equality_everywhere(sp->dtype, *s_priv) || !same_equality_everywhere(sp->dtype, *s_unpriv))
        return std::nullopt;
    auto r = unlocked(2 * sl->size, [&] { return kn::group_rows(*sl, *sp, *s_pos, *s_neg, *s_priv, *s_unpriv); });
    if (r.status != kn::Status::Ok) return std::nullopt;
    return r;
}

// int(lo * (1 - ratio) + hi * ratio), each operation on its own (no fused
// multiply-add), as the interpreter evaluates it.
py::object target_count(std::int64_t a, std::int64_t b, py::handle ratio) {
    const std::int64_t lo = std::min(a, b), hi = std::max(a, b);
    if (PyFloat_CheckExact(ratio.ptr())) {
        const double r = PyFloat_AS_DOUBLE(ratio.ptr());
        const double keep = 1.0 - r;
        const double low_part = static_cast<double>(lo) * keep;
        const double high_part = static_cast<double>(hi) * r;
        const double sum = low_part + high_part;
        return steal(PyLong_FromDouble(sum));  // truncation; NaN and infinities raise
    }
    if (PyLong_CheckExact(ratio.ptr())) {
        int overflow = 0;
        long long r = PyLong_AsLongLongAndOverflow(ratio.ptr(), &overflow);
        if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow) {
            const __int128 v =
                static_cast<__int128>(lo) * (1 - static_cast<__int128>(r)) + static_cast<__int128>(hi) * r;
            if (v >= INT64_MIN && v <= INT64_MAX) return steal(PyLong_FromLongLong(static_cast<long long>(v)));
        }
    }
    // any other number: the interpreter's arithmetic, in the same order
    py::int_ one(1), low(lo), high(hi);
    py::object keep = steal(PyNumber_Subtract(one.ptr(), ratio.ptr()));
    py::object low_part = steal(PyNumber_Multiply(low.ptr(), keep.ptr()));
    py::object high_part = steal(PyNumber_Multiply(high.ptr(), ratio.ptr()));
    py::object sum = steal(PyNumber_Add(low_part.ptr(), high_part.ptr()));
    return steal(PyNumber_Long(sum.ptr()));
}

// Both groups of one outcome drawn to `target` rows, when it is above zero and
// both have rows; otherwise their positions stay as they are.
void draw(py::handle rng, std::array<py::object, 4>& idx, const std::int64_t* counts, int a, int b, py::handle target) {
    py::int_ zero(0);
    int above = PyObject_RichCompareBool(target.ptr(), zero.ptr(), Py_GT);
    if (above < 0) throw py::error_already_set();
    if (!above || counts[a] <= 0 || counts[b] <= 0) return;
    py::object choice = rng.attr("choice");
    for (int g : {a, b}) {
        py::dict kw;
        kw["size"] = target;
        kw["replace"] = true;
        idx[g] = choice(idx[g], **kw);
    }
}

// The four position arrays joined, when each is a plain int64 array.
std::optional<Positions> joined_positions(const std::array<py::object, 4>& idx) {
    std::array<kn::Span, 4> spans;
    size_t total = 0;
    for (size_t g = 0; g < 4; ++g) {
        auto span = as_span(idx[g]);
        if (!span || span->dtype != kn::DType::I64) return std::nullopt;
        spans[g] = *span;
        total += static_cast<size_t>(span->size);
    }
    Positions all(total);
    std::int64_t* out = all.data();
    for (const kn::Span& span : spans) {
        copy_int64(span, out);
        out += span.size;
    }
    return all;
}

// numpy.concatenate((x[i0], x[i1], x[i2], x[i3]), axis=0)
py::object take_groups(py::handle x, const std::array<py::object, 4>& idx, const std::optional<Positions>& all) {
    if (all) {
        py::object rows = gather(x, *all);
        if (rows) return rows;
    }
    py::list parts;
    for (const auto& p : idx) parts.append(getitem(x, p));
    py::dict kw;
    kw["axis"] = 0;
    return global("np").attr("concatenate")(parts, **kw);
}

VORN_SIGNATURE(GroupArgs, (data), (label), (protected_), (positive_outcome), (negative_outcome), (privileged),
               (unprivileged), (ratio), (random_seed));

// Steps 1 to 7 of the resampling: the four position arrays (within the given
// rows) that were drawn or kept, in group order.
std::array<py::object, 4> drawn_positions(py::handle label, py::handle protected_attr, py::handle pos, py::handle neg,
                                          py::handle priv, py::handle unpriv, py::handle ratio, py::handle seed) {
    py::object np = global("np");
    // groups in order: unprivileged positive, privileged positive,
    // unprivileged negative, privileged negative
    std::optional<kn::GroupRows> groups = kernel_groups(label, protected_attr, pos, neg, priv, unpriv);
    std::array<py::object, 4> masks;
    std::int64_t counts[4];
    if (groups) {
        for (int g = 0; g < 4; ++g) counts[g] = static_cast<std::int64_t>(groups->rows[g].size());
    } else {
        masks[0] = band(eq(protected_attr, unpriv), eq(label, pos));
        masks[1] = band(eq(protected_attr, priv), eq(label, pos));
        masks[2] = band(eq(protected_attr, unpriv), eq(label, neg));
        masks[3] = band(eq(protected_attr, priv), eq(label, neg));
        for (int g = 0; g < 4; ++g) counts[g] = np.attr("count_nonzero")(masks[g]).cast<std::int64_t>();
    }
    py::object pos_target = target_count(counts[0], counts[1], ratio);
    py::object neg_target = target_count(counts[2], counts[3], ratio);

    py::dict seed_kw;
    seed_kw["seed"] = seed;
    py::object rng = np.attr("random").attr("default_rng")(**seed_kw);

    std::array<py::object, 4> idx;
    for (int g = 0; g < 4; ++g)
        idx[g] = groups ? int_array(groups->rows[g]) : getitem(masks[g].attr("nonzero")(), py::int_(0));
    draw(rng, idx, counts, kn::kUnprivPos, kn::kPrivPos, pos_target);
    draw(rng, idx, counts, kn::kUnprivNeg, kn::kPrivNeg, neg_target);
    return idx;
}

py::tuple as_tuple(const std::array<py::object, 4>& idx) { return py::make_tuple(idx[0], idx[1], idx[2], idx[3]); }

Ref own_resample_group;  // the function defined here: the steps' fast path is for it alone

py::object resample_group(Args& a) {
    using A = GroupArgs;
    py::handle data = a[A::data], label = a[A::label], protected_attr = a[A::protected_];
    auto idx = drawn_positions(label, protected_attr, a[A::positive_outcome], a[A::negative_outcome], a[A::privileged],
                               a[A::unprivileged], a[A::ratio], a[A::random_seed]);
    std::optional<Positions> all = joined_positions(idx);
    py::object out_data = take_groups(data, idx, all);
    py::object out_protected = take_groups(protected_attr, idx, all);
    py::object out_label = take_groups(label, idx, all);
    return py::make_tuple(out_data, out_label, out_protected, as_tuple(idx));
}

VORN_SIGNATURE(RepairedArgs, (parent_dataset), (x_train_r), (y_train_r), (protected_train_r), (x_valid_r), (y_valid_r),
               (protected_valid_r), (col), (name));

py::object make_repaired_dataset(Args& a) {
    using A = RepairedArgs;
    DatasetParts parts;
    parts.x_train = a.obj(A::x_train_r);
    parts.y_train = a.obj(A::y_train_r);
    parts.protected_train = a.obj(A::protected_train_r);
    parts.x_valid = a.obj(A::x_valid_r);
    parts.y_valid = a.obj(A::y_valid_r);
    parts.protected_valid = a.obj(A::protected_valid_r);
    parts.col = a.obj(A::col);
    parts.history = a[A::parent_dataset].attr("history");
    parts.name = a.obj(A::name);
    return make_dataset(global("Dataset"), parts);
}

// ---------------------------------------------------------------- steps

enum class Source { Biased, Unbiased, Custom };

const char* step_name(Source s) {
    switch (s) {
        case Source::Biased:
            return "ResampleBiasedSegmentsStep";
        case Source::Unbiased:
            return "ResampleUnbiasedSegmentsStep";
        case Source::Custom:
            break;
    }
    return "ResampleCustomSegmentsStep";
}

constexpr const char* kNoBiasedList =
    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
    "ResampleBiasedSegmentsStep";
constexpr const char* kNoSegmentList =
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep";
constexpr const char* kNoBiasedMask =
    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there is no mask"
    "                    to define it in pipeline.store.segment_labels[seg]";
constexpr const char* kNoUnbiasedMask =
    "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to define it in "
    "pipeline.store.segment_labels[seg]";
constexpr const char* kMaskLength = "Length of mask for segment is shorter than the length of the training dataset";

// log.exception(message) as called while handling `exc`.
void log_missing(py::handle log, const char* message, py::handle exc) {
    py::dict kw;
    kw["exc_info"] = exc;
    log.attr("exception")(message, **kw);
}

// Every label of `all` not in `biased`, each once, in the order of `all`.
py::list unbiased_labels(py::handle all, py::handle biased) {
    py::object flagged = steal(PySet_New(biased.ptr()));
    py::object seen = steal(PySet_New(nullptr));
    py::list out;
    for (py::handle label : all) {
        int skip = PySet_Contains(flagged.ptr(), label.ptr());
        if (skip == 0) skip = PySet_Contains(seen.ptr(), label.ptr());
        if (skip < 0) throw py::error_already_set();
        if (skip) continue;
        if (PySet_Add(seen.ptr(), label.ptr()) < 0) throw py::error_already_set();
        out.append(label);
    }
    return out;
}

// The step's segment list, computed from the store on the first execution.
// False: the store lacks a list (logged).
bool choose_segments(Source source, py::handle self, py::handle log, py::handle store) {
    if (!self.attr("feature_list").is_none()) return true;
    py::object missing;
    if (source == Source::Biased) {
        py::object biased = attr_or_missing(store, "biased_segment_labels", &missing);
        if (!biased) {
            log_missing(log, kNoBiasedList, missing);
            return false;
        }
        self.attr("feature_list") = biased;
        return true;
    }
    py::object all = attr_or_missing(store, "all_segment_labels", &missing);
    if (!all) {
        log_missing(log, kNoSegmentList, missing);
        return false;
    }
    // identification leaves the flagged list unset when it flags nothing:
    // then every segment is unbiased
    py::object biased = attr_or_missing(store, "biased_segment_labels", &missing);
    if (!biased) biased = py::list();
    self.attr("feature_list") = unbiased_labels(all, biased);
    return true;
}

// One segment's resampled rows: positions into its training arrays, or the
// arrays themselves (from a patched resample_group or the numpy path).
struct Piece {
    Training from;
    Positions rows;
    std::array<py::object, 3> arrays;  // x, y, protected; empty handles while `rows` stand for them
};

// resample_group's result arrays for the given segment arrays and drawn positions.
std::array<py::object, 3> resample_group_of(py::handle x, py::handle y, py::handle p,
                                            const std::array<py::object, 4>& idx) {
    std::optional<Positions> all = joined_positions(idx);
    return {take_groups(x, idx, all), take_groups(y, idx, all), take_groups(p, idx, all)};
}

// numpy.concatenate(..., axis=0) of the segments' x, y and protected arrays in
// order. Pieces that are positions into one set of training arrays are copied
// out of them in one pass.
std::array<py::object, 3> join(std::vector<Piece>& pieces) {
    bool one_source = !pieces.empty();
    for (const Piece& piece : pieces) {
        if (piece.arrays[0] || !piece.from.x.is(pieces[0].from.x) || !piece.from.y.is(pieces[0].from.y) ||
            !piece.from.p.is(pieces[0].from.p))
            one_source = false;
    }
    if (one_source) {
        std::vector<const Positions*> parts;
        for (const Piece& piece : pieces) parts.push_back(&piece.rows);
        const Training& t = pieces[0].from;
        return {gather_parts(t.x, parts), gather_parts(t.y, parts), gather_parts(t.p, parts)};
    }
    std::array<py::list, 3> lists;
    for (Piece& piece : pieces) {
        for (int k = 0; k < 3; ++k) {
            if (!piece.arrays[k]) {
                const py::object& source = k == 0 ? piece.from.x : k == 1 ? piece.from.y : piece.from.p;
                piece.arrays[k] = gather(source, piece.rows);
            }
            lists[k].append(piece.arrays[k]);
        }
    }
    py::object concatenate = global("np").attr("concatenate");
    std::array<py::object, 3> out;
    for (int k = 0; k < 3; ++k) {
        py::dict kw;
        kw["axis"] = 0;
        out[k] = concatenate(lists[k], **kw);  // ValueError when no segment was resampled
    }
    return out;
}

// The bias values every segment is resampled by.
struct Groups {
    py::object pos, neg, priv, unpriv;
};

// What the segments' resampling gives: the drawn rows by segment, in order,
// and each segment's drawn positions under its key.
struct Resampled {
    std::vector<Piece> pieces;
    py::dict indices;
};

// A segment's key and mask; no key when it is skipped (after its log line).
std::pair<py::object, py::object> segment_of(Source source, py::handle item, py::handle log, py::handle store) {
    if (source == Source::Custom) {
        auto pair = unpack(item, 2);
        py::object x_train = store.attr("dataset").attr("x_train");
        if (py::len(pair[1]) != py::len(x_train)) {
            log.attr("warning")(kMaskLength);
            return {};
        }
        return {pair[0], pair[1]};
    }
    py::object missing;
    py::object masks = attr_or_missing(store, "segment_labels", &missing);
    if (!masks) {
        log_missing(log, source == Source::Biased ? kNoBiasedMask : kNoUnbiasedMask, missing);
        return {};
    }
    return {py::reinterpret_borrow<py::object>(item), getitem(masks, item)};
}

// One segment resampled: by positions into the training arrays (copied out
// once, at the end) when `resample_group` is the package's own, else by
// calling it on the segment's rows.
void resample_segment(py::handle self, py::handle pipeline, py::handle store, const Groups& g, py::handle key,
                      py::handle mask, Resampled& r) {
    py::object dataset = store.attr("dataset");
    Training t{dataset.attr("x_train"), dataset.attr("y_train"), dataset.attr("protected_train")};
    std::optional<Positions> rows;
    std::int64_t n_rows = 0;
    if (is_ndarray(t.x) && py::reinterpret_borrow<py::array>(t.x).ndim() >= 1) {
        n_rows = py::reinterpret_borrow<py::array>(t.x).shape(0);
        rows = mask_positions(mask, n_rows);
    }
    py::object resample = global("resample_group");
    py::object ratio = self.attr("ratio_resample"), seed = pipeline.attr("random_seed");
    if (rows && resample.is(own_resample_group.get()) && fusable(t, n_rows)) {
        py::object sy = gather(t.y, *rows), sp = gather(t.p, *rows);
        auto idx = drawn_positions(sy, sp, g.pos, g.neg, g.priv, g.unpriv, ratio, seed);
        r.indices[key] = as_tuple(idx);
        std::optional<Positions> taken;
        if (auto local = joined_positions(idx)) taken = compose(*rows, *local);
        if (taken) {
            r.pieces.push_back({t, std::move(*taken), {}});
        } else {
            r.pieces.push_back({t, {}, resample_group_of(gather(t.x, *rows), sy, sp, idx)});
        }
        return;
    }
    py::object sx = select_rows(t.x, mask, rows, n_rows), sy = select_rows(t.y, mask, rows, n_rows),
               sp = select_rows(t.p, mask, rows, n_rows);
    auto parts = unpack(resample(sx, sy, sp, g.pos, g.neg, g.priv, g.unpriv, ratio, seed), 4);
    r.pieces.push_back({t, {}, {parts[0], parts[1], parts[2]}});
    r.indices[key] = parts[3];
}

// The repaired training rows: one custom segment's arrays as they are, else
// every piece joined in order.
std::array<py::object, 3> repaired_rows(Source source, std::vector<Piece>& pieces) {
    if (source == Source::Custom && pieces.size() == 1 && pieces[0].arrays[0])
        return {pieces[0].arrays[0], pieces[0].arrays[1], pieces[0].arrays[2]};
    return join(pieces);
}

// The repaired dataset (the parent's validation rows kept) appended to the
// shared list, and the drawn positions.
void publish(py::handle store, const char* name, const std::array<py::object, 3>& rows, const py::dict& indices) {
    py::object parent = store.attr("dataset");
    py::dict kw;
    kw["parent_dataset"] = parent;
    kw["x_train_r"] = rows[0];
    kw["y_train_r"] = rows[1];
    kw["protected_train_r"] = rows[2];
    kw["x_valid_r"] = parent.attr("x_valid");
    kw["y_valid_r"] = parent.attr("y_valid");
    kw["protected_valid_r"] = parent.attr("protected_valid");
    kw["col"] = parent.attr("col");
    kw["name"] = name;
    py::object repaired = global("make_repaired_dataset")(**kw);
    if (!attr_or_missing(store, "repaired_datasets")) store.attr("repaired_datasets") = py::list();
    store.attr("repaired_datasets").attr("append")(repaired);
    store.attr("resampling_indx") = indices;
}

py::object resample_execute(Source source, Args& a) {
    py::handle self = a[ExecuteKwargsArgs::self], log = a[ExecuteKwargsArgs::log],
               pipeline = a[ExecuteKwargsArgs::pipeline];
    const char* name = step_name(source);
    py::object store = pipeline.attr("store");
    thresholds_of(store).attr("append")(py::make_tuple(name, "ratio_resample", self.attr("ratio_resample")));

    py::object bias_params = store.attr("bias_params");
    Groups g{bias_params.attr("positive_outcome_label"), bias_params.attr("negative_outcome_label"),
             bias_params.attr("privileged"), bias_params.attr("unprivileged")};
    py::object segments;
    if (source == Source::Custom) {
        segments = self.attr("segment_masks").attr("items")();
    } else {
        if (!choose_segments(source, self, log, store)) return py::none();
        segments = self.attr("feature_list");
    }

    Resampled r;
    for (py::handle item : segments) {
        auto [key, mask] = segment_of(source, item, log, store);
        if (key) resample_segment(self, pipeline, store, g, key, mask, r);
    }
    if (source == Source::Custom && r.pieces.empty()) return py::none();
    publish(store, name, repaired_rows(source, r.pieces), r.indices);
    return py::none();
}

// The resampling steps' docstrings begin alike; each adds its second parameter.
constexpr const char* kResampleDocStart =
    R"( Equalizes rows with positive and negative outcome for privileged and unprivileged groups
    within every resampled segment.

    :param ratio_resample: where the number of rows drawn for each group lies between the
        smaller and the larger of the privileged and the unprivileged group's numbers; 1
        gives the larger.
)";

void define_resample_step(py::module_ m, Source source, const char* second_doc, const char* second) {
    std::string doc = std::string(kResampleDocStart) + second_doc;
    define_step_class(m, {.name = step_name(source),
                          .doc = doc.c_str(),
                          .init_params = {arg("ratio_resample").d(py::int_(1)), arg(second).none()},
                          .execute_params = ExecuteKwargsArgs::params(),
                          .execute = [source](Args& a) { return resample_execute(source, a); },
                          .execute_returns = py::none()});
}

}  // namespace

void define_resample_biased_segments_step(py::module_ m) {
    define_resample_step(m, Source::Biased,
                         R"(    :param feature_list: the names of the segments to resample, each taken by its mask in
        the store's segment_labels; when not given, the segments in the store's
        biased_segment_labels.
    )",
                         "feature_list");
}

void define_resample_unbiased_segments_step(py::module_ m) {
    define_resample_step(m, Source::Unbiased,
                         R"(    :param feature_list: the names of the segments to resample, each taken by its mask in
        the store's segment_labels; when not given, the segments that are not in
        biased_segment_labels.
    )",
                         "feature_list");
}

void define_resample_group(py::module_ m) {
    own_resample_group.set(def(m, {.name = "resample_group", .params = GroupArgs::params(m), .impl = resample_group}));
}

void define_make_repaired_dataset(py::module_ m) {
    def(m, {.name = "make_repaired_dataset", .params = RepairedArgs::params(m), .impl = make_repaired_dataset});
}

void define_resample_custom_segments_step(py::module_ m) {
    define_resample_step(m, Source::Custom,
                         R"(    :param segment_masks: a dictionary from a segment name of the caller's choice to a
        boolean mask over the training rows that marks the segment's members.
    )",
                         "segment_masks");
}

}  // namespace vorn::steps

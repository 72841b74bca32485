#ifndef FC_NUMERIC_VEC_H
#define FC_NUMERIC_VEC_H

#include <vector>

/// Growable, contiguous, zero-based array with value semantics: the standard
/// dynamic array, adding no member of its own. Used for features, kernel rows,
/// label vectors and index lists.
template <typename T>
class Vec : public std::vector<T> {
public:
    using std::vector<T>::vector;
    Vec() = default;
};

/// Array of rows, each a Vec<T>, with value semantics. It records no shape: the
/// row count is the number of rows and the column count the length of row 0.
/// Matrices handed around are rectangular; kernels are square.
template <typename T>
class Mat : public std::vector<Vec<T>> {
public:
    using std::vector<Vec<T>>::vector;
    Mat() = default;
};

#endif  // FC_NUMERIC_VEC_H

#ifndef FC_SYSTEM_FACE_H
#define FC_SYSTEM_FACE_H

/// One loaded face: the id the caller gave, never interpreted or checked for
/// uniqueness. Its feature is the row of the same index in the feature matrix.
struct Face {
    int id = 0;
};

#endif  // FC_SYSTEM_FACE_H

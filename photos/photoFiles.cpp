/*
 * Walks folders depth first and collects photo files, reporting what it could not use along the
 * way. A Lister carries the state of one listing: root takes each starting path, folder recurses,
 * and add records files. Both folders and files are recognised by device and inode rather than by
 * name, so the two sets must live across all roots of a call.
 */
#include "photos/photoFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

namespace fcphotos {
namespace {

using FileKey = std::pair<unsigned long long, unsigned long long>;  // device, inode

class Lister {
public:
    PhotoListing listing;

    void root(const std::string& path) {
        struct stat s {};
        if (stat(path.c_str(), &s) != 0) {
            listing.skipped.push_back({path, path + ": " + std::strerror(errno)});
        } else if (S_ISDIR(s.st_mode)) {
            folder(path, s);
        } else {
            // Neither the extension nor the file type is checked for a path named directly; folder
            // applies both checks to what it finds.
            add(path, s);
        }
    }

private:
    // Entries are never removed, so a folder named by two roots, or lying inside an earlier root,
    // is also reported as reached again.
    std::set<FileKey> m_folders;
    std::set<FileKey> m_files;

    static FileKey key(const struct stat& s) {
        return {static_cast<unsigned long long>(s.st_dev),
                static_cast<unsigned long long>(s.st_ino)};
    }

    void add(const std::string& path, const struct stat& s) {
        // The same file through two names (a link) is one photo.
        if (m_files.insert(key(s)).second) listing.photos.push_back(path);
    }

    void folder(const std::string& path, const struct stat& s) {
        // The key goes in before the children are visited, which is what stops a link back to a
        // parent from recursing forever.
        if (!m_folders.insert(key(s)).second) {
            listing.skipped.push_back(
                {path, path + ": a folder reached a second time (a loop of links); listed once"});
            return;
        }
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) {
            listing.skipped.push_back(
                {path, path + ": cannot open the folder: " + std::strerror(errno)});
            return;
        }
        // All names are read and the handle closed before recursing, so a deep tree does not hold
        // one open directory per level.
        std::vector<std::string> names;
        while (const dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        const std::string prefix = path.empty() || path.back() == '/' ? path : path + "/";
        for (const std::string& name : names) {
            const std::string child = prefix + name;
            struct stat cs {};
            // stat follows links: a link to a folder is walked, a dangling
            // link is skipped quietly only when it does not look like a photo.
            if (stat(child.c_str(), &cs) != 0) {
                if (hasPhotoExtension(name))
                    listing.skipped.push_back({child, child + ": " + std::strerror(errno)});
                continue;
            }
            if (S_ISDIR(cs.st_mode)) {
                folder(child, cs);
            } else if (S_ISREG(cs.st_mode) && hasPhotoExtension(name)) {
                // Pipes, sockets and devices are passed over even when named like a photo.
                add(child, cs);
            }
        }
    }
};

}  // namespace

bool hasPhotoExtension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string ext = name.substr(dot + 1);
    // Only ASCII letters are folded, so the result does not depend on the locale.
    for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == "jpg" || ext == "jpeg" || ext == "png";
}

std::string absolutePhotoName(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
    char* resolved = realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return path;
    std::string out = resolved;
    std::free(resolved);
    return out;
}

PhotoListing listPhotos(const std::vector<std::string>& roots) {
    Lister lister;
    for (const std::string& r : roots) lister.root(r);
    // Walk order is not path order: folder "a" is walked before "a-b", yet "a-b" sorts before
    // "a/x" because '-' precedes '/'. Sorting comes last, so the walk still decides which name of
    // a linked file is kept.
    std::sort(lister.listing.photos.begin(), lister.listing.photos.end());
    return std::move(lister.listing);
}

}  // namespace fcphotos

// Runs a fuzz target over files without libFuzzer, so a plain g++ build (and
// CI) replays every seed and every input that once found a fault. Arguments
// are files or directories (their files, recursively); a missing one is
// skipped, so a target may have no regression inputs yet. The target's own
// checks trap; a sanitizer build adds its reports.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

void Collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* d = opendir(path.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            Collect(path + "/" + name, files);
        }
    }
    closedir(d);
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        Collect(argv[i], files);
    }
    std::sort(files.begin(), files.end());
    for (const std::string& f : files) {
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // An exact-size copy: a read one past the end is a sanitizer report.
        std::vector<uint8_t> data(bytes.begin(), bytes.end());
        fprintf(stderr, "replay %s (%zu bytes)\n", f.c_str(), data.size());
        static uint8_t none = 0;  // libFuzzer never passes a null pointer either
        LLVMFuzzerTestOneInput(data.empty() ? &none : data.data(), data.size());
    }
    fprintf(stderr, "replayed %zu inputs\n", files.size());
    return files.empty() ? 1 : 0;
}

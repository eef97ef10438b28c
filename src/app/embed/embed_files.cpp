// zul-embed: turns the front end's build output into the program's embedded-file table.
//
//   zul-embed <root folder> <output .cpp> <depfile> [--raw <symbol>=<file>]...
//
// Every regular file under the root (hidden ones left out) is compressed with Brotli into a blob beside the
// output and listed with its path, its plain size and its blob; the SHA-256 of every script (".js") goes
// into the script-source hash list of the page's security policy.  --raw files are embedded as they are
// under the given symbol (the default window icon).  The depfile names every input, so the build
// re-embeds when any of them changes, is added or is removed (the root folder itself is listed too).

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + p.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_if_changed(const fs::path& p, const std::string& content) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
        if (read_file(p) == content)
            return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + p.string());
}

std::string brotli(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0)
        size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

std::string sha256_base64(const std::string& plain) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[128];
    int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Paths in a depfile escape blanks with a backslash.
std::string dep_path(const fs::path& p) {
    std::string out;
    for (char c : p.string()) {
        if (c == ' ' || c == '#')
            out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 4) {
            std::cerr << "usage: zul-embed <root> <out.cpp> <depfile> [--raw symbol=file]...\n";
            return 2;
        }
        const fs::path root = fs::absolute(argv[1]);
        const fs::path out_cpp = fs::absolute(argv[2]);
        const fs::path depfile = argv[3];
        const fs::path blob_dir = out_cpp.parent_path() / (out_cpp.stem().string() + "_blobs");
        fs::create_directories(blob_dir);

        std::vector<std::pair<std::string, fs::path>> raws;
        for (int i = 4; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--raw" && i + 1 < argc) {
                std::string raw_arg = argv[++i];
                auto eq = raw_arg.find('=');
                if (eq == std::string::npos)
                    throw std::runtime_error("bad --raw " + raw_arg);
                raws.emplace_back(raw_arg.substr(0, eq), fs::absolute(raw_arg.substr(eq + 1)));
            } else {
                throw std::runtime_error("unknown argument " + a);
            }
        }

        std::vector<fs::path> files;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
             ++it) {
            const auto name = it->path().filename().string();
            if (!name.empty() && name[0] == '.') {
                if (it->is_directory())
                    it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory() && name == "node_modules") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        if (files.empty())
            throw std::runtime_error("no files to embed under " + root.string());

        std::ostringstream asm_part, table, hashes;
        asm_part << "asm(\".section .rodata\\n\"\n";
        std::vector<std::string> deps;
        int n = 0;
        auto add_blob = [&](const std::string& symbol, const std::string& bytes) {
            const fs::path blob = blob_dir / (symbol + ".bin");
            write_if_changed(blob, bytes);
            asm_part << "    \".balign 16\\n\"\n    \".global " << symbol << "\\n\"\n    \"" << symbol
                     << ":\\n\"\n    \".incbin \\\"" << blob.string() << "\\\"\\n\"\n    \".global " << symbol
                     << "_end\\n\"\n    \"" << symbol << "_end:\\n\"\n";
        };
        for (const auto& file : files) {
            const std::string plain = read_file(file);
            const std::string packed = brotli(plain);
            const std::string symbol = "zul_embedded_" + std::to_string(n++);
            add_blob(symbol, packed);
            std::string rel = "/" + fs::relative(file, root).generic_string();
            table << "    {" << cpp_string(rel) << ", " << symbol << ", static_cast<std::size_t>(" << symbol
                  << "_end - " << symbol << "), " << plain.size() << "u},\n";
            if (file.extension() == ".js")
                hashes << "    \"'sha256-" << sha256_base64(plain) << "'\",\n";
            deps.push_back(dep_path(file));
        }
        for (const auto& [symbol, file] : raws) {
            add_blob("zul_raw_" + symbol, read_file(file));
            deps.push_back(dep_path(file));
        }
        asm_part << "    \".previous\\n\");\n";

        std::ostringstream src;
        src << "// Generated by zul-embed from " << root.string() << "; do not edit.\n"
            << "#include \"app/embedded.hpp\"\n\n"
            << asm_part.str() << "\nextern \"C\" {\n";
        for (int i = 0; i < n; ++i)
            src << "extern const unsigned char zul_embedded_" << i << "[], zul_embedded_" << i << "_end[];\n";
        for (const auto& raw : raws)
            src << "extern const unsigned char zul_raw_" << raw.first << "[], zul_raw_" << raw.first
                << "_end[];\n";
        src << "}\n\nnamespace zul::app {\n\nnamespace {\nconst EmbeddedFile FILES[] = {\n"
            << table.str() << "};\nconst std::string_view HASHES[] = {\n"
            << hashes.str() << "    \"\"};\n}  // namespace\n\n"
            << "EmbeddedAssets builtin_assets() {\n"
            << "    return EmbeddedAssets{std::span<const EmbeddedFile>(FILES),\n"
            << "                          std::span<const std::string_view>(HASHES, std::size(HASHES) - "
               "1)};\n"
            << "}\n\n";
        for (const auto& raw : raws)
            src << "std::span<const unsigned char> raw_" << raw.first << "() {\n    return {zul_raw_"
                << raw.first << ", static_cast<std::size_t>(zul_raw_" << raw.first << "_end - zul_raw_"
                << raw.first << ")};\n}\n\n";
        src << "}  // namespace zul::app\n";
        // Always written, so a changed blob recompiles the table that includes it.
        std::ofstream(out_cpp, std::ios::binary | std::ios::trunc) << src.str();

        std::ostringstream dep;
        dep << dep_path(out_cpp) << ":";
        for (const auto& d : deps)
            dep << " \\\n  " << d;
        // Listing the folders makes an added or removed file re-run the generator.
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
             ++it) {
            const auto name = it->path().filename().string();
            if (it->is_directory() && (name.empty() || name[0] == '.' || name == "node_modules")) {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory())
                dep << " \\\n  " << dep_path(it->path());
        }
        dep << " \\\n  " << dep_path(root) << "\n";
        std::ofstream(depfile, std::ios::trunc) << dep.str();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "zul-embed: " << e.what() << '\n';
        return 1;
    }
}

/*
 * Checks the embedded asset table. It holds four files, each served byte for byte equal to the
 * file of the same name in the served assets folder. Every file but index.html has a name carrying
 * an 8-character tag taken from its content hash. Further tests check that the page and script
 * refer to the hashed names, that the script hash is built from the served script's digest, and
 * that content types are right. They also check that near-miss paths get 404 and that brotli
 * decoding accepts only one whole stream.
 */
#include "config/embedded_assets.h"
#include "host/asset_server.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sodium.h>
#include <sstream>

namespace quarvane {
namespace {

std::string read_file(std::filesystem::path const& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The buffer is sized for the padded original variant. The url-safe variant is padded too, so a
// 32-byte digest takes 44 characters plus the terminating NUL in either case.
std::string sha256_base64(std::string const& data, int variant) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<unsigned char const*>(data.data()), data.size());
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, variant);
    return text;
}

TEST(EmbeddedAssetTable, ServesEveryFileByteForByteUnderItsContentHash) {
    auto const table = embedded_asset_table();
    ASSERT_EQ(table.size(), 4u);
    // The tag may use only url-safe base64 characters and must be exactly 8 long.
    std::regex const hashed{R"(/assets/(index|quarvane-crest)-([A-Za-z0-9_-]{8})\.(js|css|svg))"};
    for (auto const& asset : table) {
        SCOPED_TRACE(std::string{asset.path});
        auto const served = serve_asset(table, asset.path);
        ASSERT_EQ(served.status, 200);
        // Only the last path part is used, so a hashed path is compared with the file of that
        // name.
        auto const file_name = std::string{asset.path.substr(asset.path.rfind('/') + 1)};
        EXPECT_EQ(served.body, read_file(std::filesystem::path{QUARVANE_SERVED_ASSETS_DIR} / file_name));
        // The page keeps its plain name and so is exempt from the hashed pattern.
        if (asset.path == "/index.html")
            continue;
        std::smatch match;
        std::string const path{asset.path};
        ASSERT_TRUE(std::regex_match(path, match, hashed));
        // The tag must be the first 8 characters of the url-safe base64 SHA-256 of the served
        // bytes.
        EXPECT_EQ(match[2].str(), sha256_base64(served.body, sodium_base64_VARIANT_URLSAFE).substr(0, 8));
    }
}

TEST(EmbeddedAssetTable, RewritesThePageToTheHashedNames) {
    auto const table = embedded_asset_table();
    auto const page = serve_asset(table, "/index.html").body;
    std::string script_path, style_path, crest_path;
    // With one asset of each extension, this loop finds the path of each.
    for (auto const& asset : table) {
        if (asset.path.ends_with(".js"))
            script_path = asset.path;
        else if (asset.path.ends_with(".css"))
            style_path = asset.path;
        else if (asset.path.ends_with(".svg"))
            crest_path = asset.path;
    }
    EXPECT_NE(page.find("src=\"" + script_path + "\""), std::string::npos) << page;
    EXPECT_NE(page.find("href=\"" + style_path + "\""), std::string::npos) << page;
    // The unhashed names must no longer appear in the page or the script.
    EXPECT_EQ(page.find("\"/index.js\""), std::string::npos);
    auto const script = serve_asset(table, script_path).body;
    EXPECT_NE(script.find("\"" + crest_path + "\""), std::string::npos);
    EXPECT_EQ(script.find("\"/quarvane-crest.svg\""), std::string::npos);
    EXPECT_EQ(serve_asset(table, crest_path).body, read_file(QUARVANE_SOURCE_DIR "/web/quarvane-crest.svg"));
}

TEST(EmbeddedAssetTable, ScriptHashIsTheServedScriptsDigest) {
    auto const hashes = embedded_script_hashes();
    ASSERT_EQ(hashes.size(), 1u);
    std::string script;
    for (auto const& asset : embedded_asset_table()) {
        if (asset.path.ends_with(".js"))
            script = serve_asset(embedded_asset_table(), asset.path).body;
    }
    // The expected form is "'sha256-" (8 characters) plus 44 of base64 plus a closing quote, which
    // makes 53.
    EXPECT_EQ(hashes[0], "'sha256-" + sha256_base64(script, sodium_base64_VARIANT_ORIGINAL) + "'");
    EXPECT_EQ(hashes[0].size(), 53u);
}

TEST(ServeAsset, AnswersContentTypesAndNotFound) {
    auto const table = embedded_asset_table();
    EXPECT_EQ(serve_asset(table, "/index.html").content_type, "text/html");
    for (auto const& asset : table) {
        auto const type = serve_asset(table, asset.path).content_type;
        if (asset.path.ends_with(".js")) {
            EXPECT_EQ(type, "text/javascript");
        }
        if (asset.path.ends_with(".css")) {
            EXPECT_EQ(type, "text/css");
        }
        if (asset.path.ends_with(".svg")) {
            EXPECT_EQ(type, "image/svg+xml");
        }
    }
    // Lookups are exact: no trailing slash, no missing leading slash, no change of case and no
    // unhashed asset name.
    for (auto const* path :
         {"/", "", "/index.htm", "index.html", "/assets/index.js", "/INDEX.HTML", "/index.html/"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(serve_asset(table, path).status, 404);
    }
}

TEST(DecompressBrotli, RefusesWhatIsNotOneWholeStream) {
    // A whole stream with no content decodes to an empty string. Bytes that are not a stream, and
    // a real asset cut short by one byte, both give nullopt.
    unsigned char const empty_stream[] = {0x3b};
    EXPECT_EQ(decompress_brotli(empty_stream), std::optional<std::string>{""});
    unsigned char const garbage[] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(decompress_brotli(garbage), std::nullopt);
    auto const data = embedded_asset_table()[0].data;
    EXPECT_EQ(decompress_brotli(data.first(data.size() - 1)), std::nullopt);
}

} // namespace
} // namespace quarvane

// Hash-list packs for the tests: an owning holder and an opener that fails
// the test with the pack's own message.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "enhance/hd_texture_pack.h"

namespace hd_pack_test {

struct PackDeleter {
    void operator()(HdTexturePack* p) const { hd_texture_pack_destroy(p); }
};
using Pack = std::unique_ptr<HdTexturePack, PackDeleter>;

inline Pack open(const std::string& root)
{
    HdTexturePack* pack = nullptr;
    char error[256];
    EXPECT_EQ(hd_texture_pack_create(root.c_str(), &pack, error, sizeof error), 1) << root << ": " << error;
    return Pack(pack);
}

}  // namespace hd_pack_test

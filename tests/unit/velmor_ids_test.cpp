// velmor_ids.h against what the library does with the ids: host memory bound
// under computed ids must be what the exports read and write. The same
// helpers compiled as C (tests/ids) must agree.
#include "velmor_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bridge/evidence.h"
#include "core/fnv.h"
#include "ids/ids_c.h"
#include "support/test_support.h"
#include "velmor_dynload.h"

namespace {

TEST(VelmorIds, NameIdsAreTheGuestCompilersHash) {
    const std::string names[] = {"", "buf", "buf.length", "sprites", "caf\xC3\xA9", std::string("\xFF\x80\x7F", 3),
                                 std::string("a\0b", 3), std::string(300, 'z')};
    for (const std::string& name : names) {
        const int32_t want = vd::fnv1a_id(name);
        EXPECT_EQ(velmor_global_id_n(name.data(), name.size()), want) << name;
        EXPECT_EQ(ids_c_global_id_n(name.data(), name.size()), want) << name;
        if (name.find('\0') == std::string::npos) {
            EXPECT_EQ(velmor_global_id(name.c_str()), want) << name;
            EXPECT_EQ(ids_c_global_id(name.c_str()), want) << name;
        }
    }
    EXPECT_EQ(velmor_global_id("buf"), 1926597602);

    // The array-of-records member keys are the bare names' ids.
    const char* members[] = {"handle", "width", "height", "font"};
    const int32_t keys[] = {VELMOR_MEMBER_KEY_HANDLE, VELMOR_MEMBER_KEY_WIDTH, VELMOR_MEMBER_KEY_HEIGHT,
                            VELMOR_MEMBER_KEY_FONT};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(keys[i], vd::fnv1a_id(members[i])) << members[i];
        EXPECT_EQ(ids_c_member_key(i), keys[i]) << members[i];
    }
}

// A host-owned UTF-8 buffer and its length cell, bound under ids made from
// the buffer's name, print as text; the length stays the host's to change.
TEST(VelmorIds, HostBufferBoundUnderComputedIdsResolvesAsText) {
    struct Case {
        const char* name;
        bool in_c;
    } cases[] = {{"ids.greeting", false}, {"ids.greeting_c", true}};
    for (const Case& c : cases) {
        static uint8_t bytes[2][12];
        static int32_t length[2];
        const int i = c.in_c ? 1 : 0;
        std::memcpy(bytes[i], "hello, ids", 10);
        const int32_t id = c.in_c ? ids_c_global_id(c.name) : velmor_global_id(c.name);
        const int32_t length_id = c.in_c ? ids_c_companion_id(id, VELMOR_SUFFIX_LENGTH)
                                         : velmor_companion_id(id, VELMOR_SUFFIX_LENGTH);
        EXPECT_EQ(length_id, velmor_global_id((std::string(c.name) + ".length").c_str()));
        velmor_jit_register_global_u8_array(id, VELMOR_TEXT_BUFFER_FIELD, bytes[i], 12);
        velmor_jit_register_global_i32_ptr(length_id, &length[i]);

        vt::StdoutCapture out;
        length[i] = 5;
        velmor_jit_print_string(id);
        length[i] = 10;
        velmor_jit_print_string(id);
        EXPECT_EQ(out.take(), "hellohello, ids") << c.name;
    }
}

// Each length field read through the collection export is the host cell
// bound under the companion id for its suffix.
TEST(VelmorIds, LengthFieldsAreTheCompanionGlobals) {
    const struct {
        int32_t field;
        const char* suffix;
    } fields[] = {{VELMOR_FIELD_LENGTH, VELMOR_SUFFIX_LENGTH},
                  {VELMOR_FIELD_MAX_LENGTH, VELMOR_SUFFIX_MAX_LENGTH},
                  {VELMOR_FIELD_CHAR_LENGTH, VELMOR_SUFFIX_CHAR_LENGTH}};
    // Two negative and two positive ids, four low bytes (the library's
    // field ids are worked out from the low byte).
    const char* names[] = {"ids.fields_a", "ids.fields_c", "ids.fields_0", "ids.fields_3"};
    static int32_t cells[4][3];
    for (int n = 0; n < 4; ++n) {
        const int32_t id = velmor_global_id(names[n]);
        for (int f = 0; f < 3; ++f) {
            cells[n][f] = 100 * n + 10 * f + 7;
            velmor_jit_register_global_i32_ptr(velmor_companion_id(id, fields[f].suffix), &cells[n][f]);
        }
        for (int f = 0; f < 3; ++f) {
            EXPECT_EQ(velmor_jit_collection_i32_load(id, fields[f].field), cells[n][f]) << names[n] << fields[f].suffix;
            velmor_jit_collection_i32_store(id, fields[f].field, -cells[n][f]);
            EXPECT_EQ(cells[n][f], 100 * -n - 10 * f - 7) << names[n] << fields[f].suffix;
        }
    }
}

// The composite loaders write a record's members: scalar members under the
// companion ids, array members under (record id, member key). Evidence mode
// answers fixed handles and sizes without a graphics runtime.
class RecordMembers : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = vt::make_temp_dir("ids");
        path_ = vt::path_join(dir_, "evidence.tsv");
        vt::set_env(vd::kEvidenceVariable, path_);
    }
    void TearDown() override {
        vt::unset_env(vd::kEvidenceVariable);
        vt::remove_tree(dir_);
    }
    std::string dir_, path_;
};

TEST_F(RecordMembers, CompositeLoadersWriteTheComputedMembers) {
    static uint8_t path_bytes[] = {'h', 'e', 'r', 'o', '.', 'p', 'n', 'g'};
    static int32_t path_length = 8;
    const int32_t path = velmor_global_id("ids.hero_path");
    velmor_jit_register_global_u8_array(path, VELMOR_TEXT_BUFFER_FIELD, path_bytes, 8);
    velmor_jit_register_global_i32_ptr(velmor_companion_id(path, VELMOR_SUFFIX_LENGTH), &path_length);

    static int32_t hero[3];  // .handle, .width, .height
    const int32_t base = velmor_global_id("ids.hero");
    velmor_jit_register_global_i32_ptr(velmor_companion_id(base, VELMOR_SUFFIX_HANDLE), &hero[0]);
    velmor_jit_register_global_i32_ptr(velmor_companion_id(base, VELMOR_SUFFIX_WIDTH), &hero[1]);
    velmor_jit_register_global_i32_ptr(velmor_companion_id(base, VELMOR_SUFFIX_HEIGHT), &hero[2]);
    ASSERT_EQ(velmor_jit_sprite_load_from(base, -1, 0, path, 16, 24), 1);
    EXPECT_EQ(hero[0], 101);
    EXPECT_EQ(hero[1], 16);
    EXPECT_EQ(hero[2], 24);
    // The path went through the bound buffer.
    EXPECT_EQ(vt::read_file(path_), "velmor.asset_extern.v1\tload_sprite\t6865726f2e706e67\t16\t24\t101\n");

    static int32_t fonts[2], handles[2];
    static float widths[2], heights[2];
    const int32_t labels = velmor_global_id("ids.labels");
    velmor_jit_register_global_i32_array(labels, VELMOR_MEMBER_KEY_FONT, fonts, 2);
    velmor_jit_register_global_i32_array(labels, VELMOR_MEMBER_KEY_HANDLE, handles, 2);
    velmor_jit_register_global_f32_array(labels, VELMOR_MEMBER_KEY_WIDTH, widths, 2);
    velmor_jit_register_global_f32_array(labels, VELMOR_MEMBER_KEY_HEIGHT, heights, 2);
    ASSERT_EQ(velmor_jit_text_run_load_from(labels, 1, 2, 5, path), 1);
    EXPECT_EQ(fonts[1], 5);
    EXPECT_EQ(handles[1], 303);
    EXPECT_EQ(widths[1], 44.5f);
    EXPECT_EQ(heights[1], 12.25f);
    EXPECT_EQ(fonts[0] | handles[0], 0);
}

}  // namespace

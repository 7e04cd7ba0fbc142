// CStringArray: insertion and removal keep the order of the other elements.
#include <gtest/gtest.h>

#include <vector>

#include "platform/StringArray.h"

namespace {

std::vector<std::string> Items(const CStringArray& array) {
    std::vector<std::string> items;
    for (int i = 0; i < array.GetSize(); ++i) {
        items.push_back(array[i].Str());
    }
    return items;
}

TEST(CStringArrayTest, InsertsAndRemovesInPlace) {
    CStringArray array;
    EXPECT_EQ(array.Add("b"), 0);
    EXPECT_EQ(array.Add("d"), 1);
    array.InsertAt(0, "a");
    array.InsertAt(2, "c");
    array.InsertAt(4, "e");
    EXPECT_EQ(Items(array), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(array.GetUpperBound(), 4);

    array.RemoveAt(1, 2);
    EXPECT_EQ(Items(array), (std::vector<std::string>{"a", "d", "e"}));
    // A count past the end removes what is there.
    array.RemoveAt(1, 10);
    EXPECT_EQ(Items(array), (std::vector<std::string>{"a"}));
    array.SetAt(0, "z");
    EXPECT_EQ(Items(array), (std::vector<std::string>{"z"}));
    array.RemoveAll();
    EXPECT_TRUE(array.IsEmpty());
}

}  // namespace

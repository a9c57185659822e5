// Bindings of the text similarity functions.
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/registry.hpp"
#include "kernels/text/similarity.hpp"

namespace lumora::bindings {
using namespace frame;

namespace {
namespace doc {
// Docstring example: the '.' is removed from 'price up.', so the shared vocabulary is price, up
// and down, and in the order the example shows the vectors are [1, 1, 0] and [1, 0, 1].
constexpr const char* kVectorizeSentences = R"(把两个句子转换为共享词表上的词频向量。

先删除句子中所有的 "."（其余标点保留），再按 Unicode 空白字符切分成词；词按 UTF-8
字节精确比较，不区分大小写转换。词表是两个句子所有词的并集，两个向量的第 i 个位置
对应同一个词。词表的顺序不作保证，只保证同一次调用内两个向量一致。

参数
----------
sentence1 : str
    第一个句子。
sentence2 : str
    第二个句子。

返回值
-------
tuple
    (vector1, vector2)：两个等长的 int 列表，分别是两个句子中每个词出现的次数；
    两个空句子返回两个空列表。

示例
-------
>>> from lumora import vectorize_sentences
>>> vectorize_sentences("price up.", "price down")
([1, 1, 0], [1, 0, 1])
)";

constexpr const char* kVectorizeSentencesList = R"(把一组句子转换为共享词表上的词频向量。

每个句子先删除所有的 "."，再按 Unicode 空白字符切分成词；词表是所有句子的词的并集。
每个句子得到一个长度等于词表大小的 int 列表，位置 i 在所有列表中对应同一个词。
词表的顺序不作保证，只保证同一次调用内所有向量一致。

参数
----------
sentences : list of str
    句子序列（单个 str 不被接受）。

返回值
-------
list of list of int
    与输入顺序相同的词频向量；空序列返回 []，没有词的句子得到全 0 列表。

示例
-------
>>> from lumora import vectorize_sentences_list
>>> vectorize_sentences_list(["price up", "price down", ""])
[[1, 1, 0], [1, 0, 1], [0, 0, 0]]
)";

// Docstring example: the two word sets share The and brown out of six distinct words, so the
// similarity is 2 / 6.
constexpr const char* kJaccardSimilarity = R"(计算两个句子词集合的 Jaccard 相似度。

先删除既不是字母数字（Unicode Alphabetic 或数字类 Nd、Nl、No）也不是空白的字符，
再按 Unicode 空白字符切分成词并去重。结果是交集大小除以并集大小；大小写不同的词
视为不同的词。

参数
----------
str1 : str
    第一个句子。
str2 : str
    第二个句子。

返回值
-------
float
    [0, 1] 之间的相似度；两个句子都没有词时返回 0.0。

示例
-------
>>> from lumora import jaccard_similarity
>>> jaccard_similarity("The quick brown fox", "The lazy brown dog")
0.3333333333333333
)";

// Docstring example: only worldwide appears in one sentence alone, so the symmetric difference has
// size 1.
constexpr const char* kMinWordEditDistance = R"(计算把一个句子变成另一个句子所需增删的词数。

与 jaccard_similarity 相同地清洗和切分句子并去重，结果是只在第一个句子中出现的词数
（删除）加上只在第二个句子中出现的词数（添加），即两个词集合对称差的大小。
词序和重复的词不影响结果。

参数
----------
str1 : str
    原句子。
str2 : str
    目标句子。

返回值
-------
int
    非负的增删词数。

示例
-------
>>> from lumora import min_word_edit_distance
>>> min_word_edit_distance("We expect demand to increase", "We expect worldwide demand to increase")
1
)";
}  // namespace doc
}  // namespace

namespace {
// Count vectors as Python lists of int: a tuple of two for a pair of sentences, a list of lists
// for a sequence of sentences.
struct CountLists {
  // The pair overload turns each count vector into a list and joins the two into a tuple, the
  // shape vectorize_sentences documents.
  Ref operator()(std::pair<text::CountVector, text::CountVector>&& pair) const {
    return as_tuple(as_list(std::move(pair.first)), as_list(std::move(pair.second)));
  }
  // The list is allocated at full size and each slot is filled with PyList_SET_ITEM, which takes
  // over the reference released from as_list; each row is moved into its list rather than copied.
  Ref operator()(std::vector<text::CountVector>&& rows) const {
    Ref list = checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      as_list(std::move(rows[i])).release());
    }
    return list;
  }
  // Supplies the return annotation for a result type: the list-of-lists form for the sequence
  // overload, and the pair tuple form for every other type.
  template <class T>
  static std::string type_text() {
    if constexpr (std::is_same_v<T, std::vector<text::CountVector>>)
      return "list[list[int]]";
    else
      return "tuple[list[int], list[int]]";
  }
};
// A single stateless instance passed to bind as the converter of both vectorize bindings.
inline constexpr CountLists count_lists{};
}  // namespace

const Function vectorize_sentences = bind<&text::vectorize_sentences, count_lists>(
    "vectorize_sentences", doc::kVectorizeSentences, required<Str>("sentence1"),
    required<Str>("sentence2"));

// SeqOf<Str> takes a sequence of str; the docstring states that a bare str is refused.
const Function vectorize_sentences_list = bind<&text::vectorize_sentences_list, count_lists>(
    "vectorize_sentences_list", doc::kVectorizeSentencesList, required<SeqOf<Str>>("sentences"));

const Function jaccard_similarity = bind<&text::jaccard_similarity>(
    "jaccard_similarity", doc::kJaccardSimilarity, required<Str>("str1"), required<Str>("str2"));

// Unlike the two vectorize bindings, the two similarity bindings pass no converter to bind.
const Function min_word_edit_distance =
    bind<&text::min_word_edit_distance>("min_word_edit_distance", doc::kMinWordEditDistance,
                                        required<Str>("str1"), required<Str>("str2"));

}  // namespace lumora::bindings

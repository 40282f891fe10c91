#include "master_cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <charconv>
#include <cerrno>
#include <system_error>

#include "inflate.h"
#include "parallel.h"
#include "terrain_archive.h"
#include "text.h"

namespace stationeers {

// ---------------------------------------------------------------------------------------
// Nodes

std::uint8_t MasterNodeView::density() const { return tree_->values_[index_].density; }
std::uint8_t MasterNodeView::node_type() const { return tree_->values_[index_].node_type; }
bool MasterNodeView::is_leaf() const { return !tree_->is_branch(index_); }
MasterNodeView MasterNodeView::child(unsigned i) const {
    return MasterNodeView(tree_, tree_->first_child(index_) + (i & 7));
}

MasterNode MasterNodeView::copy() const {
    // Breadth-first: a branch's children go to the end of the list, so the copy's node
    // k's children block is simply the next one.
    const MasterNode& src = *tree_;
    MasterNode out;
    out.values_.clear();
    out.branch_bits_.clear();
    std::vector<std::size_t> order{index_};
    for (std::size_t o = 0; o < order.size(); ++o) {
        const std::size_t s = order[o];
        out.values_.push_back(src.values_[s]);
        if ((o >> 6) >= out.branch_bits_.size()) out.branch_bits_.push_back(0);
        if (src.is_branch(s)) {
            out.branch_bits_[o >> 6] |= std::uint64_t{1} << (o & 63);
            out.child_blocks_.push_back(static_cast<std::uint32_t>((order.size() + 7) / 8));
            const std::size_t f = src.first_child(s);
            for (std::size_t k = 0; k < 8; ++k) order.push_back(f + k);
        }
    }
    out.index_branches();
    return out;
}

MasterNode::MasterNode() : values_(1, Value{0, 0}), branch_bits_(1, 0), branches_before_(1, 0) {}

MasterNode MasterNode::leaf(std::uint8_t density, std::uint8_t node_type) {
    MasterNode n;
    n.values_[0] = Value{density, node_type};
    return n;
}

MasterNode MasterNode::from_tree(TerrainTree tree) {
    const std::vector<TerrainNode>& nodes = tree.nodes;
    const std::size_t n = nodes.size();
    MasterNode m;
    m.values_.resize(n);
    m.branch_bits_.assign((n + 63) / 64, 0);
    // Every child block lies after its parent, so one backward pass sees a branch's
    // children before the branch itself.
    std::size_t branches = 0;
    for (std::size_t i = n; i-- > 0;) {
        const TerrainNode& t = nodes[i];
        if (t.is_leaf()) {
            m.values_[i] = Value{t.density, t.node_type};
            continue;
        }
        const Value* c = &m.values_[t.first_child()];
        const unsigned sum = unsigned{c[0].density} + c[1].density + c[2].density + c[3].density +
                             c[4].density + c[5].density + c[6].density + c[7].density;
        const auto type = static_cast<std::uint8_t>(c[0].node_type | c[1].node_type | c[2].node_type |
                                                    c[3].node_type | c[4].node_type | c[5].node_type |
                                                    c[6].node_type | c[7].node_type);
        m.values_[i] = Value{static_cast<std::uint8_t>(sum / 8), type};
        m.branch_bits_[i >> 6] |= std::uint64_t{1} << (i & 63);
        ++branches;
    }
    m.index_branches();
    m.child_blocks_.reserve(branches);
    for (std::size_t w = 0; w < m.branch_bits_.size(); ++w) {
        for (std::uint64_t bits = m.branch_bits_[w]; bits != 0; bits &= bits - 1) {
            const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
            m.child_blocks_.push_back(nodes[i].children);
        }
    }
    return m;
}

void MasterNode::index_branches() {
    branches_before_.resize(branch_bits_.size());
    std::uint32_t count = 0;
    for (std::size_t w = 0; w < branch_bits_.size(); ++w) {
        branches_before_[w] = count;
        count += static_cast<std::uint32_t>(std::popcount(branch_bits_[w]));
    }
}

std::size_t MasterNode::branch_rank(std::size_t i) const {
    const std::uint64_t below = branch_bits_[i >> 6] & ((std::uint64_t{1} << (i & 63)) - 1);
    return branches_before_[i >> 6] + static_cast<std::size_t>(std::popcount(below));
}

std::size_t MasterNode::memory_bytes() const {
    return values_.capacity() * sizeof(Value) + branch_bits_.capacity() * sizeof(std::uint64_t) +
           branches_before_.capacity() * sizeof(std::uint32_t) + child_blocks_.capacity() * sizeof(std::uint32_t);
}

bool MasterNode::operator==(const MasterNode& other) const {
    std::vector<std::pair<std::size_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        const auto [a, b] = stack.back();
        stack.pop_back();
        if (values_[a] != other.values_[b] || is_branch(a) != other.is_branch(b)) return false;
        if (is_branch(a)) {
            const std::size_t fa = first_child(a), fb = other.first_child(b);
            for (std::size_t k = 0; k < 8; ++k) stack.emplace_back(fa + k, fb + k);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Errors

std::string MasterError::message() const {
    switch (kind) {
        case Kind::Open: return fill("could not open {}: {}", {path_display(path), detail});
        case Kind::Gunzip: return fill("could not gunzip {}: {}", {path_display(path), detail});
        case Kind::Malformed: return fill("malformed master chunk {}: {}", {path_display(path), detail});
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Chunk files

namespace master_cluster {

Result<MasterNode, std::string> parse_node(MasterCursor& cursor) {
    auto decoded = decode_nodes(cursor.bytes, cursor.pos);
    if (!decoded) {
        switch (decoded.error().field) {
            case NodeTruncation::Field::Flags: return Err{std::string("unexpected EOF reading node flags")};
            case NodeTruncation::Field::Density: return Err{std::string("unexpected EOF reading leaf density")};
            case NodeTruncation::Field::NodeType: return Err{std::string("unexpected EOF reading leaf nodeType")};
        }
    }
    cursor.pos = decoded->end;
    return MasterNode::from_tree(std::move(decoded->tree));
}

std::uint32_t chunk_number(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return ((x >> 10) & 1) | ((y >> 10) & 1) << 1 | ((z >> 10) & 1) << 2 | ((x >> 11) & 1) << 3 |
           ((y >> 11) & 1) << 4 | ((z >> 11) & 1) << 5;
}

}  // namespace master_cluster

Result<MasterChunk, std::string> parse_chunk_bytes(std::string_view content) {
    if (content.size() < 4) return Err{std::string("reading maxDepth: failed to fill whole buffer")};
    const auto u = static_cast<std::uint32_t>(static_cast<unsigned char>(content[0])) |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(content[1])) << 8 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(content[2])) << 16 |
                   static_cast<std::uint32_t>(static_cast<unsigned char>(content[3])) << 24;
    MasterCursor cursor{content, 4};
    auto root = master_cluster::parse_node(cursor);
    if (!root) return Err{std::move(root.error())};
    return MasterChunk{static_cast<std::int32_t>(u), std::move(*root)};
}

namespace {

std::string decimal(std::uint32_t v) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

constexpr std::size_t kReadBuffer = std::size_t{256} << 10;
constexpr std::size_t kInitialOutput = std::size_t{1} << 20;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string zlib_text(const z_stream& zs, int ret) {
    if (zs.msg != nullptr) return zs.msg;
    const char* t = zError(ret);
    return t != nullptr ? t : "decoder error";
}

constexpr std::size_t kMaxChunkBytes = std::size_t{256} << 20;

// One gzip member, its CRC-32 and length checked; what follows it is not read. This is
// zlib's reading, kept for the message of a chunk that ISA-L refuses.
Result<std::string, std::string> gunzip_fd_zlib(int fd) {
    z_stream zs{};
    // 16 + 15: gzip wrapper only, the largest window.
    if (inflateInit2(&zs, 16 + 15) != Z_OK) return Err{zlib_text(zs, Z_MEM_ERROR)};
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    std::vector<unsigned char> in(kReadBuffer);
    std::string out(kInitialOutput, '\0');
    std::size_t produced = 0;
    bool eof = false;
    for (;;) {
        if (zs.avail_in == 0 && !eof) {
            ssize_t n;
            do n = ::read(fd, in.data(), in.size());
            while (n < 0 && errno == EINTR);
            if (n < 0) return Err{io_error_text(std::error_code(errno, std::system_category()))};
            if (n == 0) eof = true;
            zs.next_in = in.data();
            zs.avail_in = static_cast<uInt>(n);
        }
        if (produced == out.size()) {
            // A real chunk inflates to tens of MB; a crafted one must not take all memory.
            if (out.size() >= kMaxChunkBytes) return Err{std::string("decompressed chunk is larger than 256 MiB")};
            out.resize(std::min(out.size() * 2, kMaxChunkBytes));
        }
        const std::size_t room = std::min<std::size_t>(out.size() - produced, 1u << 30);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        zs.avail_out = static_cast<uInt>(room);
        const int ret = inflate(&zs, Z_NO_FLUSH);
        produced += room - zs.avail_out;
        if (ret == Z_STREAM_END) break;
        if (ret == Z_OK) continue;
        // zlib says only "no progress possible" (Z_BUF_ERROR, or Z_OK on the call before)
        // when the input stops inside the stream; that is a truncated file, not success.
        if (ret == Z_BUF_ERROR && !(eof && zs.avail_in == 0)) continue;
        if (ret == Z_BUF_ERROR) return Err{std::string("unexpected end of file: gzip stream is truncated")};
        return Err{zlib_text(zs, ret)};
    }
    out.resize(produced);
    return out;
}

// The size the file's gzip trailer gives for its content: a hint for the buffer, not a
// promise (the trailer may belong to a later member, or lie), held to the chunk bound.
std::size_t size_hint(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size < 18) return kInitialOutput;
    unsigned char tail[4];
    if (::pread(fd, tail, 4, st.st_size - 4) != 4) return kInitialOutput;
    const std::uint32_t isize = std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 | std::uint32_t{tail[2]} << 16 |
                                std::uint32_t{tail[3]} << 24;
    if (isize == 0) return kInitialOutput;
    return std::min<std::size_t>(isize, kMaxChunkBytes);
}

// One gzip member inflated by ISA-L into a buffer of the trailer's size; anything it
// refuses is read again by zlib, whose verdict and message stand.
Result<std::string, std::string> gunzip_fd(int fd) {
    Inflater inflater(Inflater::Wrap::Gzip);
    std::vector<unsigned char> in(kReadBuffer);
    // One byte more than the hint, so an exact hint ends the stream without regrowing.
    std::string out;
    out.resize(std::min(size_hint(fd) + 1, kMaxChunkBytes));
    std::size_t produced = 0;
    bool eof = false, refused = false;
    for (;;) {
        if (inflater.avail_in() == 0 && !eof) {
            ssize_t n;
            do n = ::read(fd, in.data(), in.size());
            while (n < 0 && errno == EINTR);
            if (n < 0) return Err{io_error_text(std::error_code(errno, std::system_category()))};
            if (n == 0) eof = true;
            inflater.input(in.data(), static_cast<std::size_t>(n));
        }
        if (produced == out.size()) {
            if (out.size() >= kMaxChunkBytes) return Err{std::string("decompressed chunk is larger than 256 MiB")};
            out.resize(std::min(out.size() * 2, kMaxChunkBytes));
        }
        const std::size_t before = produced;
        const auto step = inflater.run(out.data() + produced, out.size() - produced, produced);
        if (step == Inflater::Step::End) break;
        if (step == Inflater::Step::Error || (eof && inflater.avail_in() == 0 && produced == before)) {
            refused = true;
            break;
        }
    }
    if (refused) {
        if (::lseek(fd, 0, SEEK_SET) != 0) return Err{io_error_text(std::error_code(errno, std::system_category()))};
        return gunzip_fd_zlib(fd);
    }
    out.resize(produced);
    return out;
}

}  // namespace

Result<MasterChunk, MasterError> parse_chunk_file(const std::filesystem::path& path) {
    if (has_nul(path)) {
        return Err{MasterError{MasterError::Kind::Open, path,
                               io_error_text(std::make_error_code(std::errc::invalid_argument))}};
    }
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return Err{MasterError{MasterError::Kind::Open, path, io_error_text(std::error_code(errno, std::system_category()))}};
    }
    auto content = gunzip_fd(fd.get());
    if (!content) return Err{MasterError{MasterError::Kind::Gunzip, path, std::move(content.error())}};
    auto chunk = parse_chunk_bytes(*content);
    if (!chunk) return Err{MasterError{MasterError::Kind::Malformed, path, std::move(chunk.error())}};
    return std::move(*chunk);
}

// ---------------------------------------------------------------------------------------
// The cluster

MasterCluster::MasterCluster(std::filesystem::path dir, std::uint32_t world_size)
    : dir_(std::move(dir)), world_size_(world_size), chunks_per_axis_(world_size >> 10),
      chunk_count_(chunks_per_axis_ * chunks_per_axis_ * chunks_per_axis_) {
    nodes_ = std::make_unique<std::atomic<const MasterNode*>[]>(chunk_count_);
    errors_.resize(chunk_count_);
    for (std::uint32_t n = 0; n < chunk_count_; ++n) {
        const std::filesystem::path p = chunk_path(n);
        std::error_code ec;
        if (!has_nul(p) && std::filesystem::is_regular_file(p, ec)) present_.insert(n);
    }
}

MasterCluster::~MasterCluster() {
    for (std::uint32_t n = 0; n < chunk_count_; ++n) delete nodes_[n].load(std::memory_order_acquire);
}

std::filesystem::path MasterCluster::chunk_path(std::uint32_t n) const {
    return dir_ / fill("Terrain{}.dat", {decimal(n)});
}

Result<const MasterNode*, MasterError> MasterCluster::chunk(std::uint32_t n) const {
    if (n >= chunk_count_) {
        return Err{MasterError{MasterError::Kind::Malformed, dir_,
                               fill("chunk index {} out of range (max {})",
                                    {decimal(n), decimal(chunk_count_)})}};
    }
    if (const MasterNode* set = nodes_[n].load(std::memory_order_acquire)) return set;
    {
        std::lock_guard lock(errors_mutex_);
        if (errors_[n]) return Err{MasterError{MasterError::Kind::Malformed, chunk_path(n), *errors_[n]}};
    }
    auto publish = [&](std::unique_ptr<MasterNode> fresh) -> const MasterNode* {
        const MasterNode* expected = nullptr;
        if (nodes_[n].compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
            return fresh.release();
        }
        return expected;  // another thread won; ours is dropped
    };
    if (!is_present(n)) return publish(std::make_unique<MasterNode>());
    auto parsed = parse_chunk_file(chunk_path(n));
    if (!parsed) {
        const std::string text = parsed.error().message();
        {
            std::lock_guard lock(errors_mutex_);
            errors_[n] = text;
        }
        return Err{std::move(parsed.error())};
    }
    return publish(std::make_unique<MasterNode>(std::move(parsed->root)));
}

Result<std::size_t, MasterError> MasterCluster::load_all_present() const {
    const std::vector<std::uint32_t> numbers(present_.begin(), present_.end());
    parallel::FirstError<MasterError> errors;
    parallel::for_each_index(numbers.size(), errors, [&](std::size_t i) {
        auto r = chunk(numbers[i]);
        if (!r) errors.fail(std::move(r.error()));
    });
    if (auto e = errors.take()) return Err{std::move(*e)};
    return numbers.size();
}

Result<std::optional<MasterNodeView>, MasterError> MasterCluster::locate(std::uint32_t x, std::uint32_t y,
                                                                         std::uint32_t z,
                                                                         std::uint32_t size) const {
    if (size > 1024) return std::optional<MasterNodeView>{};
    const std::uint32_t n = master_cluster::chunk_number(x, y, z);
    if (n >= chunk_count_) {
        static const MasterNode kEmpty;
        return std::optional<MasterNodeView>{kEmpty.view()};
    }
    auto root = chunk(n);
    if (!root) return Err{std::move(root.error())};
    MasterNodeView node = (*root)->view();
    if (size == 1024) return std::optional<MasterNodeView>{node};
    const std::uint32_t local[3] = {x & 1023, y & 1023, z & 1023};
    std::uint32_t base[3] = {0, 0, 0};
    std::uint32_t u = 1024;
    do {
        if (node.is_leaf()) break;
        u >>= 1;
        unsigned index = 0;
        for (unsigned a = 0; a < 3; ++a) {
            const std::uint32_t off = local[a] > base[a] ? local[a] - base[a] : 0;
            if (off >= u) {
                base[a] += u;
                index |= 1u << a;
            }
        }
        node = node.child(index);
    } while (u > size);
    return std::optional<MasterNodeView>{node};
}

Result<std::optional<MasterNode>, MasterError> MasterCluster::subtree(std::uint32_t x, std::uint32_t y,
                                                                      std::uint32_t z, std::uint32_t size) const {
    auto found = locate(x, y, z, size);
    if (!found) return Err{std::move(found.error())};
    if (!*found) return std::optional<MasterNode>{};
    return std::optional<MasterNode>{(*found)->copy()};
}

std::size_t MasterCluster::memory_bytes() const {
    std::size_t total = 0;
    for (std::uint32_t n = 0; n < chunk_count_; ++n) {
        if (const MasterNode* node = nodes_[n].load(std::memory_order_acquire)) total += node->memory_bytes();
    }
    return total;
}

}  // namespace stationeers

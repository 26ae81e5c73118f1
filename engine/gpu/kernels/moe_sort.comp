#version 450
// Pairs grouped by expert for the tiled expert products, in one workgroup:
// counts per expert, then tiles (expert, first, end) that cut each expert's
// run of the order list into pieces of at most 32 pairs, then every pair
// written at its expert's cursor. tiles[0].x holds the tile count; tiles
// follow from entry 1. The order inside an expert's run may change from run
// to run; each output row is computed the same way wherever it sits.
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Ids { int ids[]; };
layout(std430, binding = 1) writeonly buffer Order { int order_list[]; };
layout(std430, binding = 2) writeonly buffer Tiles { ivec4 tiles[]; };
layout(push_constant) uniform Push { uint pairs; uint experts; } p;

const uint kMaxExperts = 512u;
shared uint counts[kMaxExperts];
shared uint cursor[kMaxExperts];

void main() {
  uint lane = gl_LocalInvocationID.x;
  for (uint e = lane; e < p.experts; e += 64u) counts[e] = 0u;
  barrier();
  for (uint i = lane; i < p.pairs; i += 64u) atomicAdd(counts[uint(ids[i])], 1u);
  barrier();
  if (lane == 0u) {
    uint start = 0u;
    uint tile = 0u;
    for (uint e = 0u; e < p.experts; ++e) {
      cursor[e] = start;
      for (uint first = start; first < start + counts[e]; first += 32u)
        tiles[1u + tile++] = ivec4(int(e), int(first), int(min(first + 32u, start + counts[e])), 0);
      start += counts[e];
    }
    tiles[0] = ivec4(int(tile), 0, 0, 0);
  }
  barrier();
  for (uint i = lane; i < p.pairs; i += 64u) order_list[atomicAdd(cursor[uint(ids[i])], 1u)] = int(i);
}

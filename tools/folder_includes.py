#!/usr/bin/env python3
"""The include graph of src/'s folders: one line per folder with the folders it includes from, then
the cycles (strongly connected components of more than one folder); with -v, the includes that
make each edge of a cycle. A sub-folder (src/tracker/writes) counts as part of its folder; with
--sub, as a folder of its own. Run from the repository root: tools/folder_includes.py [-v] [--sub]"""
import os, re, collections, sys
def folder_of(path):
    parts = path.split('/')
    return '/'.join(parts[:2]) if '--sub' in sys.argv and len(parts) > 2 else parts[0]
edges = collections.defaultdict(set); why = collections.defaultdict(list)
for root, _, files in os.walk('src'):
    for f in files:
        p = os.path.join(root, f); rel = os.path.relpath(p, 'src')
        if '/' not in rel: continue  # main.cpp
        a = folder_of(rel)
        for line in open(p, errors='ignore'):
            m = re.match(r'#include "([^"]+)"', line)
            if not m or not os.path.exists('src/' + m.group(1)): continue
            b = folder_of(m.group(1))
            if a != b: edges[a].add(b); why[(a, b)].append(f'{rel} -> {m.group(1)}')
nodes = sorted(set(edges) | {b for v in edges.values() for b in v})
index, low, stack, on, comps, n = {}, {}, [], set(), [], [0]
def visit(v):
    index[v] = low[v] = n[0]; n[0] += 1; stack.append(v); on.add(v)
    for w in sorted(edges.get(v, ())):
        if w not in index: visit(w); low[v] = min(low[v], low[w])
        elif w in on: low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        c = []
        while True:
            w = stack.pop(); on.discard(w); c.append(w)
            if w == v: break
        comps.append(c)
for v in nodes:
    if v not in index: visit(v)
for v in nodes: print(f'{v:16} -> {", ".join(sorted(edges.get(v, ())))}')
cycles = [sorted(c) for c in comps if len(c) > 1]
print('cycles:', cycles if cycles else 'none')
if '-v' in sys.argv:
    for c in cycles:
        for a in c:
            for b in sorted(edges[a]):
                if b in c: print(f'  {a} -> {b}: {why[(a, b)][:3]}')

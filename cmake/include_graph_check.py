#!/usr/bin/env python3
"""The include check: the sources of a product library include only headers of
libraries in its own layer and the layers it uses, and the sandboxed layers
include no network headers.

The configuration writes the layer table and every target with its layer and
sources to layer_graph.txt in the build folder (cmake/TolvaneLayerCheck.cmake);
this reads it and the sources' #include lines.

A header belongs to the library that compiles the unit of the same name beside
it, or lists the header among its sources; a header with neither belongs to the
libraries defined in its folder, and an include of it is allowed when one of
them is in a layer the includer may use. Headers outside the tree (system,
generated) are not layered; the sandboxed layers' forbidden headers are
matched on every include.

include_graph_check.py SOURCE_DIR LAYER_GRAPH [--uses]
(--uses lists the uses the includes make, with one include each.)
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
HEADER_SUFFIXES = ('.h', '.hpp', '.inc')
SOURCE_SUFFIXES = ('.cpp', '.cc', '.c')


def read_graph(path):
    layers, targets, sandboxed, forbidden = {}, {}, [], []
    with open(path, encoding='utf-8') as graph:
        for line in graph:
            fields = line.rstrip('\n').split('\t')
            if fields[0] == 'layer':
                layers[fields[1]] = fields[2].split()
            elif fields[0] == 'sandboxed':
                sandboxed = fields[1].split()
                forbidden = fields[2].split()
            elif fields[0] == 'target':
                name, layer, folder, sources = fields[1:5]
                targets[name] = {'layer': None if layer == '-' else layer, 'dir': folder,
                                 'sources': sources.split()}
    return layers, targets, sandboxed, forbidden


def owners_of_files(targets):
    """Each file a target lists or whose unit beside it a target compiles, to its
    targets, product targets first."""
    owners = {}
    for name, target in sorted(targets.items(), key=lambda item: item[1]['layer'] is None):
        for source in target['sources']:
            stem, suffix = os.path.splitext(source)
            files = [source]
            if suffix in SOURCE_SUFFIXES:
                files += [stem + header for header in HEADER_SUFFIXES]
            for path in files:
                owners.setdefault(path, [])
                if name not in owners[path]:
                    owners[path].append(name)
    return owners


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, graph_path = argv[1], argv[2]
    layers, targets, sandboxed, forbidden = read_graph(graph_path)
    owners = owners_of_files(targets)
    by_folder = {}
    for name, target in targets.items():
        if target['layer']:
            folders = {target['dir']} | {os.path.dirname(source) for source in target['sources']}
            for folder in folders:
                by_folder.setdefault(folder, []).append(name)

    def reach(layer):
        return {layer, *layers.get(layer, [])}

    def header_owners(header):
        listed = owners.get(header)
        if listed:
            return listed
        folder = by_folder.get(os.path.dirname(header), [])
        stem = os.path.splitext(os.path.basename(header))[0]
        named = [name for name in folder if name in ('tolvane_' + stem, 'nerrin_' + stem)]
        return named or folder

    problems = []
    uses = {}
    checked_files = set()
    checked_includes = 0
    product = {name: target for name, target in targets.items() if target['layer']}
    for name, target in sorted(product.items()):
        layer = target['layer']
        allowed = reach(layer)
        files = [path for path, listed in owners.items() if name in listed and os.path.isfile(os.path.join(root, path))]
        for path in sorted(files):
            if path.endswith(tuple('_test' + suffix for suffix in SOURCE_SUFFIXES + HEADER_SUFFIXES)):
                continue
            checked_files.add(path)
            with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
                text = source.read()
            for kind, included in INCLUDE.findall(text):
                if layer in sandboxed:
                    for prefix in forbidden:
                        if included.startswith(prefix):
                            problems.append(f'{path} ({name}, layer `{layer}`) includes <{included}>: the sandboxed '
                                            f'layer `{layer}` holds no network code (forbidden: {prefix}*).')
                if kind != '"':
                    continue
                header = included if os.path.isfile(os.path.join(root, included)) else \
                    os.path.normpath(os.path.join(os.path.dirname(path), included))
                if not os.path.isfile(os.path.join(root, header)) or header.startswith('..'):
                    continue
                if header in files:
                    continue
                candidates = header_owners(header)
                if not candidates:
                    continue
                checked_includes += 1
                product_owners = [owner for owner in candidates if targets[owner]['layer']]
                if not product_owners:
                    problems.append(f'{path} ({name}, layer `{layer}`) includes {header}, which is test-only code '
                                    f'({", ".join(candidates)}).')
                    continue
                owner_layers = {targets[owner]['layer'] for owner in product_owners}
                if owner_layers & allowed:
                    if len(owner_layers) == 1 and layer not in owner_layers:
                        uses.setdefault((layer, owner_layers.pop()), f'{path} -> {header}')
                    continue
                shown = ', '.join(f'{owner} (layer `{targets[owner]["layer"]}`)' for owner in product_owners)
                problems.append(f'{path} ({name}, layer `{layer}`) includes {header} of {shown}; `{layer}` uses '
                                f'({", ".join(layers.get(layer, []))}). Include what the layers it uses offer, or '
                                f'move the code (cmake/TolvaneLayers.cmake).')
    if '--uses' in argv:
        for (user, used), example in sorted(uses.items()):
            print(f'{user} -> {used}: {example}')
    for problem in problems:
        print(problem)
    print(f'Include check: {len(checked_files)} files of {len(product)} product targets, {checked_includes} '
          f'includes of the tree checked, {len(problems)} violations')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))

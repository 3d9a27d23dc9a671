#!/usr/bin/env python3
"""Reference values for the web tests, computed apart from the TypeScript under test.
Run: /usr/bin/python3 make_fixtures.py > fixtures.json"""
import json, math, re

def fnv1a32(s):
    h = 2166136261
    for unit in s.encode('utf-16-le').hex():
        pass
    h = 2166136261
    data = s.encode('utf-16-le')
    for i in range(0, len(data), 2):
        cu = data[i] | (data[i + 1] << 8)
        h ^= cu
        h = (h * 16777619) & 0xFFFFFFFF
    return h - (1 << 32) if h & 0x80000000 else h

def js_mod(a, n):  # remainder with the sign of the dividend
    return int(math.fmod(a, n))

def demo_hash_embed(text):
    low = text.lower()
    tokens = re.findall(r'\b[a-z0-9_-]{2,}\b', low, flags=re.ASCII)
    if not tokens:
        tokens = [low]
    v = [0.0] * 384
    norm = math.sqrt(len(tokens))
    for t in tokens:
        h = fnv1a32(t)
        w = min(max(len(t) / 3.5, 1), 3.5)
        for e in range(8):
            slot = abs(js_mod(h + 47 * e, 384))
            sign = 1 if (h >> (3 * e)) & 1 else -1
            v[slot] += sign * w / norm
    length = math.sqrt(sum(x * x for x in v)) or 1
    def r4(x):
        return math.floor(x / length * 10000 + 0.5) / 10000
    return [r4(x) + 0.0 for x in v]

def rnd(x, d):
    f = 10 ** d
    return math.copysign(math.floor(abs(x) * f + 0.5), x) / f + 0.0

def econ(index, seeds):
    n = len(seeds)
    r, pos = divmod(index, n)
    code, name, region, gdp, growth, infl, fdi, unemp = seeds[pos]
    t = (r - 25) * 0.015
    c = math.sin((r + pos) * 0.4) * 0.8
    return {
        'id': index + 1, 'country_code': code, 'year': 2014 + r // 4, 'quarter': 'Q%d' % (r % 4 + 1),
        'gdp_nominal_usd_b': rnd(gdp * max(1 + t + 0.05 * c, 0.45), 2),
        'gdp_growth_pct': rnd(growth + 1.1 * c, 2),
        'inflation_rate_pct': rnd(max(infl + 1.2 * math.cos(0.5 * r), 0.2), 2),
        'fdi_inflow_usd_m': rnd(fdi * (1 + 0.2 * math.sin(0.3 * r)), 1),
        'unemployment_rate_pct': rnd(max(unemp - 0.3 * c, 0.5), 2),
    }

# The seeds the tests check against (first, CHN, QAT and the last one).
SEEDS = {0: ('MYS', 'Malaysia', '', 430.5, 4.8, 2.1, 15400, 3.3),
         2: ('CHN', 'China', '', 17794.8, 5.2, 0.2, 163000, 5.2),
         53: ('QAT', 'Qatar', '', 213.0, 1.2, 3.1, 3000, 0.1),
         69: ('CIV', "Cote d'Ivoire", '', 78.8, 6.5, 4.4, 1700, 2.4)}

class Seeds:
    def __len__(self): return 70
    def __getitem__(self, i): return SEEDS[i]

econ_rows = {str(i): econ(i, Seeds()) for i in (0, 282, 53, 3499)}

def uni(n):
    return {
        'research_output_score': rnd(max(99.4 - 0.065 * n, 18.2), 1),
        'citations_per_faculty': rnd(max(98 - 0.058 * n, 12) + 0.4 * (n % 7), 1),
        'stem_graduates_count': max(int(math.floor(28000 - 18 * n + 250 * (n % 11) + 0.5)), 1200),
        'academic_reputation': rnd(max(100 - 0.07 * n, 15), 1),
    }

texts = ['Vector search in QuorvelDB', 'x', 'A b C-d e_f 42 café', '']
print(json.dumps({
    'demoHashEmbed': {t: demo_hash_embed(t) for t in texts},
    'economic': econ_rows,
    'university': {str(n): uni(n) for n in (1, 20, 21, 1200)},
}, indent=1))

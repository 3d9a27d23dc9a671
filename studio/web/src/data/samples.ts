// Built-in sample data: the five sample tables, their generated rows, the supply-chain
// graph and the eight vector documents. Rows are generated on demand, never stored.
import type { Row, StudioColumn, StudioTable } from '../types';
import { round } from './numbers';
import { demoHashEmbed } from '../memory/demoHashEmbed';

type CountrySeed = [code: string, name: string, region: string, gdp: number, growth: number, inflation: number, fdi: number, unemployment: number];

const EAP = 'East Asia & Pacific';
const ECA = 'Europe & Central Asia';
const LAC = 'Latin America & Caribbean';
const MENA = 'Middle East & North Africa';
const NA = 'North America';
const SA = 'South Asia';
const SSA = 'Sub-Saharan Africa';

export const COUNTRY_SEEDS: readonly CountrySeed[] = [
  ['MYS', 'Malaysia', EAP, 430.5, 4.8, 2.1, 15400, 3.3],
  ['USA', 'United States', NA, 27360.9, 2.5, 3.4, 285000, 3.7],
  ['CHN', 'China', EAP, 17794.8, 5.2, 0.2, 163000, 5.2],
  ['JPN', 'Japan', EAP, 4212.9, 1.9, 3.3, 21400, 2.6],
  ['DEU', 'Germany', ECA, 4456.1, -0.3, 5.9, 36700, 3.0],
  ['IND', 'India', SA, 3549.9, 7.8, 5.4, 28100, 7.8],
  ['GBR', 'United Kingdom', ECA, 3340.0, 0.1, 7.3, 50300, 4.0],
  ['FRA', 'France', ECA, 3030.9, 0.9, 4.9, 42000, 7.3],
  ['ITA', 'Italy', ECA, 2254.9, 0.9, 5.6, 19600, 7.7],
  ['BRA', 'Brazil', LAC, 2173.7, 2.9, 4.6, 64200, 8.0],
  ['CAN', 'Canada', NA, 2140.1, 1.1, 3.9, 50300, 5.4],
  ['RUS', 'Russia', ECA, 2021.4, 3.6, 5.9, 8300, 3.2],
  ['MEX', 'Mexico', LAC, 1788.9, 3.2, 5.5, 36100, 2.8],
  ['KOR', 'South Korea', EAP, 1712.8, 1.4, 3.6, 15200, 2.7],
  ['AUS', 'Australia', EAP, 1723.8, 2.0, 5.6, 30200, 3.7],
  ['ESP', 'Spain', ECA, 1580.7, 2.5, 3.5, 35900, 12.1],
  ['IDN', 'Indonesia', EAP, 1371.2, 5.0, 3.7, 21600, 5.3],
  ['NLD', 'Netherlands', ECA, 1118.1, 0.1, 4.1, 22400, 3.6],
  ['SAU', 'Saudi Arabia', MENA, 1067.6, -0.8, 2.3, 12300, 4.9],
  ['TUR', 'Turkiye', ECA, 1108.0, 4.5, 53.9, 10600, 9.4],
  ['CHE', 'Switzerland', ECA, 884.9, 0.7, 2.1, 9800, 4.1],
  ['POL', 'Poland', ECA, 811.2, 0.2, 10.9, 28700, 2.8],
  ['TWN', 'Taiwan', EAP, 756.6, 1.3, 2.5, 8200, 3.5],
  ['BEL', 'Belgium', ECA, 632.2, 1.4, 2.3, 11300, 5.5],
  ['ARG', 'Argentina', LAC, 640.6, -1.6, 133.5, 22900, 6.2],
  ['SWE', 'Sweden', ECA, 593.3, -0.2, 8.5, 12500, 7.7],
  ['IRL', 'Ireland', ECA, 545.6, -5.5, 5.2, 4100, 4.3],
  ['THA', 'Thailand', EAP, 514.9, 1.9, 1.2, 4500, 1.0],
  ['ISR', 'Israel', MENA, 509.9, 2.0, 4.2, 16400, 3.4],
  ['AUT', 'Austria', ECA, 516.0, -0.8, 7.8, 3900, 5.1],
  ['NOR', 'Norway', ECA, 485.5, 0.5, 5.5, 2500, 3.6],
  ['ARE', 'United Arab Emirates', MENA, 504.2, 3.6, 1.6, 30700, 2.7],
  ['SGP', 'Singapore', EAP, 501.4, 1.1, 4.8, 159700, 1.9],
  ['VNM', 'Vietnam', EAP, 429.7, 5.0, 3.3, 18500, 2.3],
  ['PHL', 'Philippines', EAP, 437.1, 5.6, 6.0, 8900, 2.2],
  ['BGD', 'Bangladesh', SA, 437.4, 5.8, 9.9, 3000, 5.1],
  ['DNK', 'Denmark', ECA, 404.2, 2.5, 3.3, 6700, 5.1],
  ['EGY', 'Egypt', MENA, 395.9, 3.8, 33.9, 9800, 7.1],
  ['NGA', 'Nigeria', SSA, 362.8, 2.9, 24.7, 1900, 5.0],
  ['ZAF', 'South Africa', SSA, 377.8, 0.6, 6.1, 5200, 32.1],
  ['HKG', 'Hong Kong SAR', EAP, 382.1, 3.2, 2.1, 112700, 2.9],
  ['COL', 'Colombia', LAC, 363.8, 0.6, 11.7, 17100, 10.2],
  ['ROU', 'Romania', ECA, 351.0, 2.1, 10.4, 7200, 5.6],
  ['CHL', 'Chile', LAC, 335.5, 0.2, 7.6, 21700, 8.7],
  ['CZE', 'Czechia', ECA, 330.9, -0.3, 10.7, 6800, 2.6],
  ['PAK', 'Pakistan', SA, 338.4, -0.2, 30.8, 1800, 8.5],
  ['FIN', 'Finland', ECA, 300.2, -1.0, 6.3, 4300, 7.2],
  ['PRT', 'Portugal', ECA, 287.1, 2.3, 4.3, 9100, 6.5],
  ['NZL', 'New Zealand', EAP, 253.5, 0.6, 5.7, 4700, 3.7],
  ['PER', 'Peru', LAC, 267.6, -0.6, 6.3, 4400, 6.8],
  ['KAZ', 'Kazakhstan', ECA, 261.4, 5.1, 14.6, 4300, 4.8],
  ['GRC', 'Greece', ECA, 243.5, 2.0, 4.1, 5200, 11.1],
  ['IRQ', 'Iraq', MENA, 250.8, -2.9, 4.0, 1500, 15.5],
  ['QAT', 'Qatar', MENA, 213.0, 1.2, 3.1, 3000, 0.1],
  ['DZA', 'Algeria', MENA, 239.9, 4.1, 9.3, 1200, 11.7],
  ['HUN', 'Hungary', ECA, 212.4, -0.9, 17.1, 8300, 4.1],
  ['KWT', 'Kuwait', MENA, 161.8, -3.6, 3.6, 2100, 2.1],
  ['MAR', 'Morocco', MENA, 141.1, 3.4, 6.1, 1100, 11.8],
  ['ETH', 'Ethiopia', SSA, 163.7, 7.2, 30.2, 3300, 3.5],
  ['KEN', 'Kenya', SSA, 107.4, 5.6, 7.7, 1500, 5.7],
  ['UKR', 'Ukraine', ECA, 178.8, 5.3, 12.9, 4200, 19.1],
  ['ECU', 'Ecuador', LAC, 118.8, 2.4, 2.2, 400, 3.8],
  ['DOM', 'Dominican Republic', LAC, 121.4, 2.4, 4.8, 4400, 5.6],
  ['LKA', 'Sri Lanka', SA, 84.4, -2.3, 16.5, 700, 4.7],
  ['GHA', 'Ghana', SSA, 76.4, 2.9, 38.1, 1400, 3.9],
  ['CRI', 'Costa Rica', LAC, 86.5, 5.1, 0.5, 4700, 8.9],
  ['URY', 'Uruguay', LAC, 77.2, 0.4, 5.9, 3800, 8.4],
  ['SVN', 'Slovenia', ECA, 68.2, 2.1, 7.4, 1800, 3.7],
  ['LTU', 'Lithuania', ECA, 77.8, -0.3, 8.7, 2400, 6.9],
  ['CIV', "Cote d'Ivoire", SSA, 78.8, 6.5, 4.4, 1700, 2.4],
];

/** Economic rows: 50 quarters from 2014 Q1, every country per quarter, ids from 1. */
export function economicRow(index: number): Row {
  const n = COUNTRY_SEEDS.length;
  const r = Math.floor(index / n);
  const pos = index % n;
  const [code, name, region, gdp, growth, inflation, fdi, unemployment] = COUNTRY_SEEDS[pos];
  const t = (r - 25) * 0.015;
  const c = Math.sin((r + pos) * 0.4) * 0.8;
  const row: Row = Object.create(null);
  row.id = index + 1;
  row.country_code = code;
  row.country_name = name;
  row.region = region;
  row.year = 2014 + Math.floor(r / 4);
  row.quarter = `Q${(r % 4) + 1}`;
  row.gdp_nominal_usd_b = round(gdp * Math.max(1 + t + 0.05 * c, 0.45), 2);
  row.gdp_growth_pct = round(growth + 1.1 * c, 2);
  row.inflation_rate_pct = round(Math.max(inflation + 1.2 * Math.cos(0.5 * r), 0.2), 2);
  row.fdi_inflow_usd_m = round(fdi * (1 + 0.2 * Math.sin(0.3 * r)), 1);
  row.unemployment_rate_pct = round(Math.max(unemployment - 0.3 * c, 0.5), 2);
  return row;
}

export const ECONOMIC_ROW_COUNT = 50 * COUNTRY_SEEDS.length;

type UniversitySeed = [name: string, country: string, region: string];

export const UNIVERSITY_SEEDS: readonly UniversitySeed[] = [
  ['Massachusetts Institute of Technology', 'United States', NA],
  ['University of Cambridge', 'United Kingdom', ECA],
  ['Stanford University', 'United States', NA],
  ['University of Oxford', 'United Kingdom', ECA],
  ['ETH Zurich', 'Switzerland', ECA],
  ['National University of Singapore', 'Singapore', EAP],
  ['Tsinghua University', 'China', EAP],
  ['University of Tokyo', 'Japan', EAP],
  ['University of Toronto', 'Canada', NA],
  ['Technical University of Munich', 'Germany', ECA],
  ['University of Melbourne', 'Australia', EAP],
  ['Seoul National University', 'South Korea', EAP],
  ['Universiti Malaya', 'Malaysia', EAP],
  ['Indian Institute of Technology Bombay', 'India', SA],
  ['University of Sao Paulo', 'Brazil', LAC],
  ['KU Leuven', 'Belgium', ECA],
  ['Delft University of Technology', 'Netherlands', ECA],
  ['University of Cape Town', 'South Africa', SSA],
  ['KAIST', 'South Korea', EAP],
  ['Universidad Nacional Autonoma de Mexico', 'Mexico', LAC],
];

export const UNIVERSITY_ROW_COUNT = 1200;

/** University row n (1-based). */
export function universityRow(n: number): Row {
  const [name, country, region] = UNIVERSITY_SEEDS[(n - 1) % UNIVERSITY_SEEDS.length];
  const row: Row = Object.create(null);
  row.rank_id = n;
  row.institution_name = n <= UNIVERSITY_SEEDS.length ? name : `${name} - Research Affiliate #${Math.ceil(n / 20)}`;
  row.country = country;
  row.region = region;
  row.research_output_score = round(Math.max(99.4 - 0.065 * n, 18.2), 1);
  row.citations_per_faculty = round(Math.max(98 - 0.058 * n, 12) + 0.4 * (n % 7), 1);
  row.stem_graduates_count = Math.max(Math.round(28000 - 18 * n + 250 * (n % 11)), 1200);
  row.academic_reputation = round(Math.max(100 - 0.07 * n, 15), 1);
  return row;
}

/** A lazily generated, index-addressed row source: rows are made when read. */
export interface RowSource {
  readonly length: number;
  at(index: number): Row;
}

export const economicRows: RowSource = { length: ECONOMIC_ROW_COUNT, at: economicRow };
export const universityRows: RowSource = { length: UNIVERSITY_ROW_COUNT, at: (i) => universityRow(i + 1) };

export interface GraphNode {
  id: string;
  label: string;
  category: string;
  country: string;
  properties: Record<string, unknown>;
  x: number;
  y: number;
}

export interface GraphEdge {
  id: string;
  source: string;
  target: string;
  label: string;
  weight: number;
}

function node(id: string, label: string, category: string, country: string, x: number, y: number, founded: number): GraphNode {
  return { id, label, category, country, properties: { founded, tier: category }, x, y };
}

export const SAMPLE_GRAPH_NODES: readonly GraphNode[] = [
  node('asml_lithography', 'ASML Lithography', 'Equipment', 'Netherlands', 120, 120, 1984),
  node('zeiss_optics', 'Zeiss Optics', 'Equipment', 'Germany', 80, 260, 1846),
  node('applied_materials', 'Applied Materials', 'Equipment', 'United States', 120, 400, 1967),
  node('tokyo_electron', 'Tokyo Electron', 'Equipment', 'Japan', 200, 500, 1963),
  node('shin_etsu_wafers', 'Shin-Etsu Wafers', 'Materials', 'Japan', 300, 60, 1926),
  node('sumco_silicon', 'SUMCO Silicon', 'Materials', 'Japan', 340, 180, 1999),
  node('linde_gases', 'Linde Specialty Gases', 'Materials', 'Germany', 320, 320, 1879),
  node('tsmc_foundry', 'TSMC Foundry', 'Foundry', 'Taiwan', 480, 160, 1987),
  node('samsung_foundry', 'Samsung Foundry', 'Foundry', 'South Korea', 500, 300, 1969),
  node('intel_fabs', 'Intel Fabs', 'Foundry', 'United States', 480, 440, 1968),
  node('ase_packaging', 'ASE Packaging', 'Packaging', 'Taiwan', 640, 100, 1984),
  node('amkor_packaging', 'Amkor Packaging', 'Packaging', 'United States', 660, 240, 1968),
  node('penang_assembly', 'Penang Assembly Hub', 'Packaging', 'Malaysia', 640, 380, 1972),
  node('nvidia_computing', 'NVIDIA Computing', 'Chip Design', 'United States', 800, 160, 1993),
  node('amd_compute', 'AMD Compute', 'Chip Design', 'United States', 820, 300, 1969),
  node('apple_silicon', 'Apple Silicon', 'Chip Design', 'United States', 800, 440, 2008),
  node('foxconn_assembly', 'Foxconn Assembly', 'Systems', 'Taiwan', 960, 240, 1974),
  node('hyperscale_cloud', 'Hyperscale Cloud', 'Systems', 'United States', 980, 400, 2006),
];

const EDGE_LIST: ReadonlyArray<[string, string, string, number]> = [
  ['asml_lithography', 'tsmc_foundry', 'SUPPLIES_EUV', 0.99],
  ['asml_lithography', 'samsung_foundry', 'SUPPLIES_EUV', 0.95],
  ['asml_lithography', 'intel_fabs', 'SUPPLIES_EUV', 0.93],
  ['zeiss_optics', 'asml_lithography', 'SUPPLIES_OPTICS', 0.98],
  ['applied_materials', 'tsmc_foundry', 'SUPPLIES_DEPOSITION', 0.92],
  ['applied_materials', 'intel_fabs', 'SUPPLIES_DEPOSITION', 0.9],
  ['tokyo_electron', 'tsmc_foundry', 'SUPPLIES_ETCH', 0.91],
  ['tokyo_electron', 'samsung_foundry', 'SUPPLIES_ETCH', 0.88],
  ['shin_etsu_wafers', 'tsmc_foundry', 'SUPPLIES_WAFERS', 0.96],
  ['shin_etsu_wafers', 'samsung_foundry', 'SUPPLIES_WAFERS', 0.9],
  ['sumco_silicon', 'intel_fabs', 'SUPPLIES_WAFERS', 0.87],
  ['sumco_silicon', 'tsmc_foundry', 'SUPPLIES_WAFERS', 0.89],
  ['linde_gases', 'tsmc_foundry', 'SUPPLIES_GASES', 0.86],
  ['linde_gases', 'samsung_foundry', 'SUPPLIES_GASES', 0.86],
  ['tsmc_foundry', 'nvidia_computing', 'FABRICATES_FOR', 0.99],
  ['tsmc_foundry', 'amd_compute', 'FABRICATES_FOR', 0.97],
  ['tsmc_foundry', 'apple_silicon', 'FABRICATES_FOR', 0.98],
  ['samsung_foundry', 'nvidia_computing', 'FABRICATES_FOR', 0.87],
  ['samsung_foundry', 'amd_compute', 'FABRICATES_FOR', 0.86],
  ['tsmc_foundry', 'ase_packaging', 'SHIPS_WAFERS', 0.94],
  ['tsmc_foundry', 'amkor_packaging', 'SHIPS_WAFERS', 0.89],
  ['intel_fabs', 'penang_assembly', 'SHIPS_WAFERS', 0.93],
  ['samsung_foundry', 'amkor_packaging', 'SHIPS_WAFERS', 0.88],
  ['ase_packaging', 'nvidia_computing', 'PACKAGES_FOR', 0.92],
  ['amkor_packaging', 'apple_silicon', 'PACKAGES_FOR', 0.9],
  ['penang_assembly', 'amd_compute', 'PACKAGES_FOR', 0.86],
  ['nvidia_computing', 'foxconn_assembly', 'SUPPLIES_GPUS', 0.95],
  ['nvidia_computing', 'hyperscale_cloud', 'SUPPLIES_GPUS', 0.97],
  ['amd_compute', 'hyperscale_cloud', 'SUPPLIES_CPUS', 0.91],
  ['apple_silicon', 'foxconn_assembly', 'SUPPLIES_SOCS', 0.96],
  ['foxconn_assembly', 'hyperscale_cloud', 'ASSEMBLES_SERVERS', 0.93],
  ['zeiss_optics', 'applied_materials', 'SUPPLIES_OPTICS', 0.86],
];

export const SAMPLE_GRAPH_EDGES: readonly GraphEdge[] = EDGE_LIST.map(([source, target, label, weight], i) => ({
  id: `e${i + 1}`,
  source,
  target,
  label,
  weight,
}));

export interface SampleDoc {
  id: string;
  title: string;
  category: string;
  text: string;
}

export const SAMPLE_DOCS: readonly SampleDoc[] = [
  { id: 'vec_01', title: 'Columnar storage for analytics', category: 'Databases', text: 'Column-oriented page layouts compress well and speed up scans over a few columns of wide tables.' },
  { id: 'vec_02', title: 'Write-ahead logging', category: 'Databases', text: 'A write-ahead log makes commits durable by appending frames before pages change in place.' },
  { id: 'vec_03', title: 'HNSW graph search', category: 'Vector Search', text: 'Hierarchical navigable small world graphs find approximate nearest neighbours in logarithmic time.' },
  { id: 'vec_04', title: 'Sentence embeddings', category: 'Machine Learning', text: 'Small transformer encoders map sentences to dense vectors whose cosine similarity tracks meaning.' },
  { id: 'vec_05', title: 'EUV lithography supply', category: 'Semiconductors', text: 'Extreme ultraviolet scanners are the bottleneck of leading-edge chip fabrication capacity.' },
  { id: 'vec_06', title: 'Knowledge graphs for retrieval', category: 'Graph Analytics', text: 'Linking entities in a property graph lets retrieval expand from seed documents along relations.' },
  { id: 'vec_07', title: 'Inflation and growth', category: 'Economics', text: 'Quarterly inflation and GDP growth series show how monetary policy reaches the real economy.' },
  { id: 'vec_08', title: 'High performance systems database', category: 'Systems', text: 'An embedded engine with memory-mapped pages serves low latency queries inside one process.' },
];

export interface VectorRecord extends SampleDoc {
  vector: number[];
}

export function sampleVectorRecords(): VectorRecord[] {
  return SAMPLE_DOCS.map((d) => ({ ...d, vector: demoHashEmbed(`${d.title}. ${d.text}`) }));
}

function col(name: string, type: string, primaryKey = false): StudioColumn {
  return { name, type, primaryKey, nullable: !primaryKey, indexed: primaryKey };
}

export function sampleTables(): StudioTable[] {
  return [
    {
      id: 'world_economic_indicators',
      name: 'world_economic_indicators',
      kind: 'table',
      columns: [
        col('id', 'INTEGER', true),
        col('country_code', 'TEXT'),
        col('country_name', 'TEXT'),
        col('region', 'TEXT'),
        col('year', 'INTEGER'),
        col('quarter', 'TEXT'),
        col('gdp_nominal_usd_b', 'REAL'),
        col('gdp_growth_pct', 'REAL'),
        col('inflation_rate_pct', 'REAL'),
        col('fdi_inflow_usd_m', 'REAL'),
        col('unemployment_rate_pct', 'REAL'),
      ],
      rowCount: ECONOMIC_ROW_COUNT,
      sizeBytes: 286720,
      description: 'Quarterly macroeconomic indicators for 70 economies, 2014 to 2026',
    },
    {
      id: 'university_research',
      name: 'university_research',
      kind: 'table',
      columns: [
        col('rank_id', 'INTEGER', true),
        col('institution_name', 'TEXT'),
        col('country', 'TEXT'),
        col('region', 'TEXT'),
        col('research_output_score', 'REAL'),
        col('citations_per_faculty', 'REAL'),
        col('stem_graduates_count', 'INTEGER'),
        col('academic_reputation', 'REAL'),
      ],
      rowCount: UNIVERSITY_ROW_COUNT,
      sizeBytes: 131072,
      description: 'Research output and citations of 1,200 institutions and affiliates',
    },
    {
      id: 'supply_chain_nodes',
      name: 'supply_chain_nodes',
      kind: 'graph',
      columns: [col('id', 'TEXT', true), col('label', 'TEXT'), col('category', 'TEXT'), col('country', 'TEXT'), col('properties', 'JSON')],
      rowCount: SAMPLE_GRAPH_NODES.length,
      sizeBytes: 16384,
      description: 'Semiconductor supply-chain companies (graph nodes)',
    },
    {
      id: 'supply_chain_edges',
      name: 'supply_chain_edges',
      kind: 'graph',
      columns: [col('src', 'TEXT'), col('dst', 'TEXT'), col('relation', 'TEXT'), col('weight', 'REAL')],
      rowCount: SAMPLE_GRAPH_EDGES.length,
      sizeBytes: 20480,
      description: 'Weighted supply relations between the companies (graph edges)',
    },
    {
      id: 'scientific_vectors',
      name: 'scientific_vectors',
      kind: 'vector',
      columns: [col('id', 'TEXT', true), col('title', 'TEXT'), col('category', 'TEXT'), col('text', 'TEXT'), col('embedding', 'VECTOR(384)')],
      rowCount: 500,
      sizeBytes: 1048576,
      description: 'Scientific abstracts embedded as 384-dimension vectors',
    },
  ];
}

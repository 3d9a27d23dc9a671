import { RagVault } from './RagVault';

export const aiTab = { id: 'vault' as const, component: RagVault };

import { RegistryTab } from './RegistryTab';

export const aiTab = { id: 'registry' as const, component: RegistryTab };

import { ForgeTab } from './ForgeTab';

export const aiTab = { id: 'wizard' as const, component: ForgeTab };

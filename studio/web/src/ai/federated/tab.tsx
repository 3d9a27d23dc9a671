import { FederatedHub } from './FederatedHub';

export const aiTab = { id: 'federated' as const, component: FederatedHub };

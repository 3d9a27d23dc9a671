// The database the page's SQL is sent for (runSql's db), shared by the side panel's picker and
// the top bar so that the bar names the database the SQL uses.
import { createStore } from '../views/db/store';

export const FIRST_ACTIVE_DATABASE = 'production.quorv';

export const activeDatabase = createStore<string>(FIRST_ACTIVE_DATABASE);
